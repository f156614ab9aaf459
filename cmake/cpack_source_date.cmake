# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): where
# SOURCE_DATE_EPOCH is not set, the time of the sources' last commit, so that
# every file time in the package is that and not the time of the build.
# Without git or a commit the package holds the build's times, and cpack
# says so.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
execute_process(
  COMMAND git -C "${CPACK_HOPTRACE_SOURCE_DIR}" log -1 --format=%ct
  OUTPUT_VARIABLE hoptrace_commit_time
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE hoptrace_git_status)
if(hoptrace_git_status EQUAL 0 AND hoptrace_commit_time MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} "${hoptrace_commit_time}")
else()
  message(WARNING "hoptrace: SOURCE_DATE_EPOCH is not set and ${CPACK_HOPTRACE_SOURCE_DIR} has no git commit to take it from: the package holds this build's file times")
endif()
