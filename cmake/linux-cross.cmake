# What the toolchain files of the Linux cross builds share (linux-i686.cmake,
# linux-s390x.cmake): Debian's cross compiler HOPTRACE_CROSS_TRIPLET-g++, and
# GoogleTest from Debian's own package of that architecture, which multiarch
# installs in /usr/lib/HOPTRACE_CROSS_MULTIARCH beside this machine's
# (libgtest-dev:i386, libgtest-dev:s390x). Those builds run the unit tests
# alone (scripts/check_architectures.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${HOPTRACE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HOPTRACE_CROSS_TRIPLET}-g++)
# find_package looks in /usr/lib/<this>/cmake: the package of that
# architecture's, never this machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${HOPTRACE_CROSS_MULTIARCH})
