# The Linux programs and the ICMP library are hardened as Debian builds its
# own packages: the set of flags that dpkg-buildflags(1) gives for its
# "hardening" features with hardening=+all on Debian 12 (bookworm), which
# the package grants CAP_NET_RAW. The package's build takes them from
# dpkg-buildflags itself (debian/rules) and turns this copy off
# (HOPTRACE_HARDENING); every other build gets the same set here, and a test
# holds it to what dpkg-buildflags gives (tests/hardening_test.sh):
#
# - -fstack-protector-strong: a canary between the locals and the return
#   address of every function with an array or an address taken of a local,
#   checked on return (gcc(1)).
# - -Wformat -Werror=format-security: a printf-style call whose format is
#   not a literal and has no arguments is an error.
# - -D_FORTIFY_SOURCE=2: the C library checks the sizes it can see of
#   buffers handed to memcpy, read and their kind (feature_test_macros(7)).
#   It needs optimisation, so it is left out of builds without it (Debug, and
#   an empty build type), which would only warn, and out of the sanitizer and
#   fuzz builds, where the C library's own checks would stand in for the
#   sanitizer's, which sees more.
# - Full RELRO (-z relro with -z now, "bindnow"): every symbol is resolved at
#   start-up and the relocation table then made read-only (ld(1)), so that a
#   stray write cannot redirect a library call.
# - Position-independent executables ("pie"): GCC's and Clang's default on
#   Debian, and CMAKE_POSITION_INDEPENDENT_CODE.
#
# The Windows program gets the stack protector and the format checks (its
# canary's start comes from the system's ADVAPI32.dll, and mingw-w64's libssp
# is linked in like the rest of its runtime); RELRO and _FORTIFY_SOURCE are
# ELF's and the GNU C library's and have no part there.
option(HOPTRACE_HARDENING "Build with Debian's hardening flags (off where they come from dpkg-buildflags)" ON)
set(HOPTRACE_HARDENING_COMPILE_FLAGS -fstack-protector-strong -Wformat -Werror=format-security)
set(HOPTRACE_HARDENING_FORTIFY_FLAGS -D_FORTIFY_SOURCE=2)
set(HOPTRACE_HARDENING_LINK_FLAGS -Wl,-z,relro -Wl,-z,now)
if(NOT HOPTRACE_HARDENING OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()
add_compile_options(${HOPTRACE_HARDENING_COMPILE_FLAGS})
if(WIN32)
  # The link too: GCC then links libssp, which holds the canary's code.
  add_link_options(-fstack-protector-strong)
  return()
endif()
if(HOPTRACE_SANITIZE STREQUAL "" AND NOT HOPTRACE_FUZZ)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${HOPTRACE_HARDENING_FORTIFY_FLAGS}>")
endif()
add_link_options(${HOPTRACE_HARDENING_LINK_FLAGS})
