# Run by cpack once it has made the zip (CPACK_POST_BUILD_SCRIPTS): the zip is
# made again from the same staged files, in the order of their names. CPack
# adds a folder's files in the order that the file system lists them
# (readdir(3)), which differs between file systems (ext4 gave hoptrace.exe
# first, tmpfs README.txt), and the zip's bytes with it. The files' times
# are SOURCE_DATE_EPOCH's, as in CPack's own zip (cpack_source_date.cmake).
cmake_path(GET CPACK_TEMPORARY_DIRECTORY PARENT_PATH hoptrace_stage)
file(GLOB_RECURSE hoptrace_files LIST_DIRECTORIES false RELATIVE "${hoptrace_stage}"
  "${CPACK_TEMPORARY_DIRECTORY}/*")
list(SORT hoptrace_files)
foreach(hoptrace_package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT hoptrace_package MATCHES "\\.zip$")
    continue()
  endif()
  file(REMOVE "${hoptrace_package}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E tar cf "${hoptrace_package}" --format=zip -- ${hoptrace_files}
    WORKING_DIRECTORY "${hoptrace_stage}"
    RESULT_VARIABLE hoptrace_status)
  if(NOT hoptrace_status EQUAL 0)
    message(FATAL_ERROR "${hoptrace_package}: cannot make it again in the order of its files' names")
  endif()
endforeach()
