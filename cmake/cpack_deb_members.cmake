# Run by cpack once it has made the .deb (CPACK_POST_BUILD_SCRIPTS): the
# package is made again from its staged members (deb(5): debian-binary,
# control.tar.gz, data.tar.gz) with what CPack leaves to the machine set:
#
# - Installed-Size: CPack adds up the sizes that the file system gives the
#   package's files and folders, and a folder's size is the file system's
#   own (4096 on ext4, a few hundred bytes on tmpfs). It is counted here as
#   dpkg-gencontrol(1) counts it: each file's size in KiB rounded up, and 1
#   for each folder. The control archive is made again around it, with GNU
#   tar: root's, in the order of the names, its times SOURCE_DATE_EPOCH's.
# - The modes of the ar archive's members: CPack takes them from the files
#   it wrote, whose modes the umask narrows (0600 under umask 077); here they
#   are 0644 (ar(5): a header of 60 bytes of text per member).
set(hoptrace_stage "${CPACK_TEMPORARY_DIRECTORY}")
foreach(hoptrace_member debian-binary control control.tar.gz data.tar.gz md5sums)
  if(NOT EXISTS "${hoptrace_stage}/${hoptrace_member}")
    message(FATAL_ERROR "${hoptrace_stage}: cpack staged no ${hoptrace_member}")
  endif()
endforeach()

# The size of the package's tree, staged beside the members below the first
# folder of its prefix (/usr).
string(REGEX MATCH "^/[^/]+" hoptrace_top "${CPACK_PACKAGING_INSTALL_PREFIX}")
set(hoptrace_kib 0)
file(GLOB_RECURSE hoptrace_entries LIST_DIRECTORIES true "${hoptrace_stage}${hoptrace_top}/*")
list(APPEND hoptrace_entries "${hoptrace_stage}${hoptrace_top}")
foreach(hoptrace_entry IN LISTS hoptrace_entries)
  if(IS_DIRECTORY "${hoptrace_entry}")
    math(EXPR hoptrace_kib "${hoptrace_kib} + 1")
  else()
    file(SIZE "${hoptrace_entry}" hoptrace_size)
    math(EXPR hoptrace_kib "${hoptrace_kib} + (${hoptrace_size} + 1023) / 1024")
  endif()
endforeach()
file(READ "${hoptrace_stage}/control" hoptrace_control)
if(NOT hoptrace_control MATCHES "\nInstalled-Size: [0-9]+\n")
  message(FATAL_ERROR "${hoptrace_stage}/control has no Installed-Size line")
endif()
string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${hoptrace_kib}\n" hoptrace_control
  "${hoptrace_control}")
file(WRITE "${hoptrace_stage}/control" "${hoptrace_control}")

set(hoptrace_time "$ENV{SOURCE_DATE_EPOCH}")
if(NOT hoptrace_time MATCHES "^[0-9]+$")
  string(TIMESTAMP hoptrace_time "%s")
endif()
set(hoptrace_control_files ./control ./md5sums)
file(CHMOD "${hoptrace_stage}/control" "${hoptrace_stage}/md5sums"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(hoptrace_script preinst postinst prerm postrm)
  if(EXISTS "${hoptrace_stage}/${hoptrace_script}")
    list(APPEND hoptrace_control_files ./${hoptrace_script})
    file(CHMOD "${hoptrace_stage}/${hoptrace_script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
execute_process(
  COMMAND tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mtime=@${hoptrace_time}
    -cf - ${hoptrace_control_files}
  COMMAND gzip -9 -n
  WORKING_DIRECTORY "${hoptrace_stage}"
  OUTPUT_FILE "${hoptrace_stage}/control.tar.gz"
  RESULTS_VARIABLE hoptrace_status)
if(NOT hoptrace_status STREQUAL "0;0")
  message(FATAL_ERROR "${hoptrace_stage}: cannot make control.tar.gz again")
endif()

# The ar archive: its magic, then each member's header and bytes, a line
# feed after a member of odd size.
file(WRITE "${hoptrace_stage}/ar-magic" "!<arch>\n")
set(hoptrace_parts "${hoptrace_stage}/ar-magic")
foreach(hoptrace_member debian-binary control.tar.gz data.tar.gz)
  file(SIZE "${hoptrace_stage}/${hoptrace_member}" hoptrace_size)
  string(LENGTH "${hoptrace_member}" hoptrace_length)
  math(EXPR hoptrace_pad "16 - ${hoptrace_length}")
  string(REPEAT " " ${hoptrace_pad} hoptrace_name_pad)
  string(LENGTH "${hoptrace_time}" hoptrace_length)
  math(EXPR hoptrace_pad "12 - ${hoptrace_length}")
  string(REPEAT " " ${hoptrace_pad} hoptrace_time_pad)
  string(LENGTH "${hoptrace_size}" hoptrace_length)
  math(EXPR hoptrace_pad "10 - ${hoptrace_length}")
  string(REPEAT " " ${hoptrace_pad} hoptrace_size_pad)
  file(WRITE "${hoptrace_stage}/ar-header-${hoptrace_member}"
    "${hoptrace_member}${hoptrace_name_pad}${hoptrace_time}${hoptrace_time_pad}0     0     100644  ${hoptrace_size}${hoptrace_size_pad}`\n")
  list(APPEND hoptrace_parts "${hoptrace_stage}/ar-header-${hoptrace_member}" "${hoptrace_stage}/${hoptrace_member}")
  math(EXPR hoptrace_odd "${hoptrace_size} % 2")
  if(hoptrace_odd)
    file(WRITE "${hoptrace_stage}/ar-pad-${hoptrace_member}" "\n")
    list(APPEND hoptrace_parts "${hoptrace_stage}/ar-pad-${hoptrace_member}")
  endif()
endforeach()
foreach(hoptrace_package IN LISTS CPACK_PACKAGE_FILES)
  if(hoptrace_package MATCHES "\\.deb$")
    execute_process(COMMAND cat ${hoptrace_parts} OUTPUT_FILE "${hoptrace_package}" RESULT_VARIABLE hoptrace_status)
    if(NOT hoptrace_status EQUAL 0)
      message(FATAL_ERROR "${hoptrace_package}: cannot make it again")
    endif()
  endif()
endforeach()
