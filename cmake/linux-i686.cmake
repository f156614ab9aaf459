# The unit tests for 32-bit x86 Linux (Debian's i386): cross-built with
# Debian's g++-i686-linux-gnu and run by this machine's own kernel, which runs
# i386 programs as they are (Debian's libstdc++6:i386 beside them).
#
#   cmake --preset linux-i386 && cmake --build --preset linux-i386 && ctest --preset linux-i386
set(CMAKE_SYSTEM_PROCESSOR i686)
set(HOPTRACE_CROSS_TRIPLET i686-linux-gnu)
set(HOPTRACE_CROSS_MULTIARCH i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
