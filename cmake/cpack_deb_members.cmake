# Run by cpack once it has made the .deb (CPACK_POST_BUILD_SCRIPTS): the
# members of the package's ar archive (deb(5): debian-binary, control.tar,
# data.tar) get the mode 0644. CPack takes their modes from the files it
# wrote them from, which the umask narrows (0600 under umask 077); dpkg reads
# none of them, but they are bytes of the package, which must not depend on
# the umask of the build. Each member's header is 60 bytes of text, its mode
# eight of them at offset 40, in octal padded with blanks (ar(5)).
set(hoptrace_mode_field "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode")
file(WRITE "${hoptrace_mode_field}" "100644  ")
foreach(hoptrace_package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT hoptrace_package MATCHES "\\.deb$")
    continue()
  endif()
  file(READ "${hoptrace_package}" hoptrace_magic LIMIT 8)
  if(NOT hoptrace_magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${hoptrace_package} is not an ar archive")
  endif()
  file(SIZE "${hoptrace_package}" hoptrace_size)
  set(hoptrace_at 8)
  while(hoptrace_at LESS hoptrace_size)
    file(READ "${hoptrace_package}" hoptrace_header OFFSET ${hoptrace_at} LIMIT 60)
    string(SUBSTRING "${hoptrace_header}" 48 10 hoptrace_member_size)
    string(STRIP "${hoptrace_member_size}" hoptrace_member_size)
    if(NOT hoptrace_header MATCHES "`\n$" OR NOT hoptrace_member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${hoptrace_package}: no ar member header at byte ${hoptrace_at}")
    endif()
    math(EXPR hoptrace_mode_at "${hoptrace_at} + 40")
    execute_process(
      COMMAND dd "of=${hoptrace_package}" bs=1 seek=${hoptrace_mode_at} conv=notrunc status=none
      INPUT_FILE "${hoptrace_mode_field}"
      RESULT_VARIABLE hoptrace_status)
    if(NOT hoptrace_status EQUAL 0)
      message(FATAL_ERROR "${hoptrace_package}: cannot set the mode of its member at byte ${hoptrace_at}")
    endif()
    # Members start at even offsets.
    math(EXPR hoptrace_at "${hoptrace_at} + 60 + ${hoptrace_member_size} + ${hoptrace_member_size} % 2")
  endwhile()
endforeach()
