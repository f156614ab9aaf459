# What the Windows build gives every program it links (preset windows-i686):
# the oldest Windows it runs on, declared where the loader and the headers
# read it, and the properties that Explorer and a software inventory read.
#
# The oldest Windows is Vista (6.0): the toolchain's thread library, linked
# in statically, imports GetTickCount64 from KERNEL32, which Windows has
# only since then, and nothing that it or the program imports needs more
# (scripts/check_windows_build.sh reads the imports against that). The
# header's operating system and subsystem versions say so (ld's
# --major-subsystem-version and the like), and the toolchain's headers,
# told by _WIN32_WINNT and WINVER, declare nothing newer for the code to
# call.
set(HOPTRACE_WINDOWS_MINIMUM 6.0)
set(HOPTRACE_WINDOWS_MINIMUM_NAME "Windows Vista")
string(REPLACE "." ";" hoptrace_windows_minimum "${HOPTRACE_WINDOWS_MINIMUM}")
list(GET hoptrace_windows_minimum 0 hoptrace_windows_major)
list(GET hoptrace_windows_minimum 1 hoptrace_windows_minor)
math(EXPR hoptrace_winnt "(${hoptrace_windows_major} << 8) | ${hoptrace_windows_minor}"
  OUTPUT_FORMAT HEXADECIMAL)
add_compile_definitions(_WIN32_WINNT=${hoptrace_winnt} WINVER=${hoptrace_winnt})
add_link_options(
  "LINKER:--major-os-version,${hoptrace_windows_major}"
  "LINKER:--minor-os-version,${hoptrace_windows_minor}"
  "LINKER:--major-subsystem-version,${hoptrace_windows_major}"
  "LINKER:--minor-subsystem-version,${hoptrace_windows_minor}")

# The header's DllCharacteristics beside the DYNAMIC_BASE and NX_COMPAT that
# the linker sets by itself:
# - TERMINAL_SERVER_AWARE (--tsaware): the programs read and write no INI
#   file of the Windows folder and nothing of the machine's registry, so a
#   terminal server need not map either to a user's own copy for them.
# - NO_SEH (--no-seh): no structured exception handler may be called in the
#   image, which is true of the code as built: the toolchain unwinds C++
#   exceptions by DWARF tables (GCC for i686 built --with-dwarf2, not SJLJ,
#   not SEH), the runtime library's own handlers are a vectored one and the
#   top-level filter (AddVectoredExceptionHandler,
#   SetUnhandledExceptionFilter), neither of them a frame of the image, and
#   no code of it registers a frame on the thread's exception list (fs:0).
#   GNU ld writes no SafeSEH table, so this flag is the only way for the
#   header to say it. scripts/check_windows_build.sh checks the program for
#   both flags, and for what would make NO_SEH untrue.
add_link_options("LINKER:--tsaware" "LINKER:--no-seh")

# The version resource and the manifest, compiled by the toolchain's
# resource compiler (windres) into every hoptrace program
# (hoptrace_executable). The copyright is the licence's (LICENSE).
enable_language(RC)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE hoptrace_copyright
  REGEX "^Copyright \\(c\\) " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) " "" HOPTRACE_COPYRIGHT "${hoptrace_copyright}")
configure_file(${PROJECT_SOURCE_DIR}/run/windows/hoptrace.manifest.in
  ${PROJECT_BINARY_DIR}/windows/hoptrace.manifest @ONLY)
set(HOPTRACE_MANIFEST ${PROJECT_BINARY_DIR}/windows/hoptrace.manifest)
configure_file(${PROJECT_SOURCE_DIR}/run/windows/hoptrace.rc.in
  ${PROJECT_BINARY_DIR}/windows/hoptrace.rc @ONLY)
set(HOPTRACE_WINDOWS_RESOURCES ${PROJECT_BINARY_DIR}/windows/hoptrace.rc)
