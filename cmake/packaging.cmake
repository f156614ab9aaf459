# What an installation carries besides the programs: the manual page. The
# Debian package is made from debian/ by Debian's own tools
# (dpkg-buildpackage -us -uc -b, with CMake through dh_auto_configure); the
# Windows build makes a zip instead (windows_zip.cmake).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_zip.cmake)
  return()
endif()

# The manual page, with this build's own settings and folders filled in.
# roff reads a backslash as an escape and a leading dot or quote as a
# request: each value is shown as the plain text it is.
function(hoptrace_roff_text text out_var)
  string(REPLACE "\\" "\\e" text "${text}")
  set(${out_var} "\\&${text}" PARENT_SCOPE)
endfunction()
hoptrace_roff_text("${HOPTRACE_DESTINATION}" HOPTRACE_MAN_DESTINATION)
hoptrace_roff_text("${HOPTRACE_FOLLOW_UP_PING}" HOPTRACE_MAN_FOLLOW_UP_PING)
hoptrace_roff_text("${HOPTRACE_PING_SIZE}" HOPTRACE_MAN_PING_SIZE)
hoptrace_roff_text("${HOPTRACE_PING_COUNT}" HOPTRACE_MAN_PING_COUNT)
foreach(setting DESTINATION FOLLOW_UP_PING PING_SIZE PING_COUNT)
  hoptrace_roff_text("${HOPTRACE_DEFAULT_${setting}}" HOPTRACE_MAN_DEFAULT_${setting})
endforeach()
# The private folder from the program's own, which holds wherever the tree
# is installed, not the prefix it was configured for.
hoptrace_roff_text("${HOPTRACE_PRIVATE_DIR_FROM_BIN}" HOPTRACE_MAN_PRIVATE_DIR_FROM_BIN)
hoptrace_roff_text("${HOPTRACE_PING_DIR_FROM_BIN}" HOPTRACE_MAN_PING_DIR_FROM_BIN)
# Where the build was configured to be installed; the folders a privileged
# run takes its companions from are fixed there.
hoptrace_roff_text("${CMAKE_INSTALL_PREFIX}/${HOPTRACE_PRIVATE_DIR}" HOPTRACE_MAN_PRIVATE_DIR)
hoptrace_roff_text("${CMAKE_INSTALL_PREFIX}/${HOPTRACE_PING_DIR}" HOPTRACE_MAN_PING_DIR)
hoptrace_roff_text("${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/hoptrace" HOPTRACE_MAN_INSTALLED_TRACER)
# The package's version is its changelog's latest entry (debian/changelog),
# and the manual page and the zip carry this one: the two must agree. The
# manual page's date is that entry's too, as written in its trailer line
# (" -- NAME <MAIL>  Tue, 22 Dec 2026 05:30:00 +0000"), never the day of the
# build, so that the same sources give the same page.
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^hoptrace \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog: the latest entry is not version ${PROJECT_VERSION}: ${changelog_head}")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
if(NOT changelog_trailer MATCHES "  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "debian/changelog: no date in the latest entry's trailer: ${changelog_trailer}")
endif()
set(year "${CMAKE_MATCH_3}")
set(month_name "${CMAKE_MATCH_2}")
string(REGEX REPLACE "^0" "" day "${CMAKE_MATCH_1}")
list(FIND months "${month_name}" month)
if(month LESS 0)
  message(FATAL_ERROR "debian/changelog: '${month_name}' is no month, in: ${changelog_trailer}")
endif()
math(EXPR month "${month} + 1")
foreach(part day month)
  if(${part} LESS 10)
    set(${part} "0${${part}}")
  endif()
endforeach()
set(HOPTRACE_MAN_DATE "${year}-${month}-${day}")
# A new entry reconfigures the build, and the page takes its date.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog)
configure_file(${PROJECT_SOURCE_DIR}/doc/hoptrace.1 ${CMAKE_BINARY_DIR}/man/hoptrace.1 @ONLY)
# -n leaves the name and time out of the archive, so that the same page
# gives the same bytes.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/man/hoptrace.1.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/man/hoptrace.1 > ${CMAKE_BINARY_DIR}/man/hoptrace.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/man/hoptrace.1
  VERBATIM)
add_custom_target(hoptrace_man ALL DEPENDS ${CMAKE_BINARY_DIR}/man/hoptrace.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/man/hoptrace.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

