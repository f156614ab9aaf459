# The unit tests for 64-bit IBM Z Linux (Debian's s390x), the one big-endian
# architecture among Debian's: cross-built with Debian's g++-s390x-linux-gnu
# and run under qemu-user's qemu-s390x, which ctest starts each test program
# with, and gtest_discover_tests too (CMAKE_CROSSCOMPILING_EMULATOR). The
# programs load the cross compiler's own s390x C and C++ libraries, from
# /usr/s390x-linux-gnu (qemu -L).
#
#   cmake --preset linux-s390x && cmake --build --preset linux-s390x && ctest --preset linux-s390x
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(HOPTRACE_CROSS_TRIPLET s390x-linux-gnu)
set(HOPTRACE_CROSS_MULTIARCH s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/${HOPTRACE_CROSS_TRIPLET})
