# Cross-builds the 32-bit Windows program with Debian's mingw-w64 toolchain
# (packages g++-mingw-w64-i686 and mingw-w64-i686-dev).
#
#   cmake --preset windows-i686 && cmake --build --preset windows-i686
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(HOPTRACE_MINGW_TRIPLE i686-w64-mingw32)
# The posix flavour of the compiler: GCC 12's win32 thread model has no
# std::mutex, which the hop table needs. Its thread library is linked in
# statically like the rest.
set(CMAKE_CXX_COMPILER ${HOPTRACE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_C_COMPILER ${HOPTRACE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_RC_COMPILER ${HOPTRACE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${HOPTRACE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and the thread library go into the program, so that it
# needs only the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The preset builds for size (MinSizeRel, stripped). At -O2 and above, GCC 12
# for i686 writes short string literals such as the closing message into the
# code as immediate stores instead of keeping them as one run of bytes, and
# at -O3 it warns falsely on string concatenation (-Wrestrict, GCC bug 105329).
