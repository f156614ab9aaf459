# The Linux programs and the ICMP library are hardened as Debian builds its
# own packages (dpkg-buildflags(1), "hardening"): the package grants them
# CAP_NET_RAW. Full RELRO (-z relro with -z now) resolves every symbol at
# start-up and then makes the relocation table read-only (ld(1)), so that a
# stray write cannot redirect a library call. _FORTIFY_SOURCE=2 has the C
# library check the sizes it can see of buffers handed to memcpy, read and
# their kind (feature_test_macros(7)); it needs optimisation, so it is left
# out of builds without it (Debug, and an empty build type), which would only
# warn, and out of the sanitizer and fuzz builds, where the C library's own
# checks would stand in for the sanitizer's, which sees more. The Windows
# build links its runtime statically and has neither.
if(WIN32 OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()
if(HOPTRACE_SANITIZE STREQUAL "" AND NOT HOPTRACE_FUZZ)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>")
endif()
add_link_options("LINKER:-z,relro" "LINKER:-z,now")
