# The Debian package: the tracer in bin/, the ICMP library and ping in the
# private folder, the manual page, and a postinst that lets ordinary users
# trace through CAP_NET_RAW, as ping packages do.
#
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr && cmake --build build-deb
#   (cd build-deb && cpack -G DEB)
#
# The Windows build makes a zip instead (windows_zip.cmake).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_zip.cmake)
  return()
endif()

# The manual page, with this build's own settings filled in. roff reads a
# backslash as an escape and a leading dot or quote as a request: each value
# is shown as the plain text it is.
function(hoptrace_roff_text text out_var)
  string(REPLACE "\\" "\\e" text "${text}")
  set(${out_var} "\\&${text}" PARENT_SCOPE)
endfunction()
hoptrace_roff_text("${HOPTRACE_DESTINATION}" HOPTRACE_MAN_DESTINATION)
hoptrace_roff_text("${HOPTRACE_FOLLOW_UP_PING}" HOPTRACE_MAN_FOLLOW_UP_PING)
hoptrace_roff_text("${HOPTRACE_PING_SIZE}" HOPTRACE_MAN_PING_SIZE)
hoptrace_roff_text("${HOPTRACE_PING_COUNT}" HOPTRACE_MAN_PING_COUNT)
# The private folder from the program's own, which holds wherever the tree
# is installed, not the prefix it was configured for.
hoptrace_roff_text("${HOPTRACE_PRIVATE_DIR_FROM_BIN}" HOPTRACE_MAN_PRIVATE_DIR_FROM_BIN)
# The one folder a privileged run takes its companions from: fixed when built.
hoptrace_roff_text("${CMAKE_INSTALL_PREFIX}/${HOPTRACE_PRIVATE_DIR}" HOPTRACE_MAN_PRIVATE_DIR)
hoptrace_roff_text("${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/hoptrace" HOPTRACE_MAN_INSTALLED_TRACER)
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

# The package is made only from a tree configured for /usr. The postinst
# gives ping CAP_NET_RAW, and the dynamic loader then runs it in secure mode,
# where it honours ping's $ORIGIN run path only in a folder below one of the
# system's own library folders such as /usr/lib (glibc's elf/dl-load.c; seen
# on Debian 12). Under another prefix ping could not find the ICMP library
# once it holds the capability.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "hoptrace: no Debian package from this tree; configure with -DCMAKE_INSTALL_PREFIX=/usr for one")
  return()
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# The package's binaries are optimised, which _FORTIFY_SOURCE needs
# (hardening.cmake): a tree configured without a build type builds as
# RelWithDebInfo (the package strips the debugging data).
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type: the Debian package is built optimised" FORCE)
endif()

set(HOPTRACE_INSTALLED_TRACER "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/hoptrace")
set(HOPTRACE_INSTALLED_PING "${CMAKE_INSTALL_PREFIX}/${HOPTRACE_PRIVATE_DIR}/ping")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/postinst.in ${CMAKE_BINARY_DIR}/debian/postinst
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

set(HOPTRACE_PACKAGE_MAINTAINER "hoptrace developers <hoptrace@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

# The changelog and the copyright file that every Debian package carries in
# its documentation folder (Debian Policy 12.5, 12.7). The changelog's latest
# entry must be this version's.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^hoptrace \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the latest entry is not version ${PROJECT_VERSION}: ${changelog_head}")
endif()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  VERBATIM)
add_custom_target(hoptrace_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hoptrace)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console route tracer that sends all of its probes at once")
# The summary above is the synopsis line; this is the text below it.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "hoptrace sends ICMP echo requests with TTL 1 to 30, three each, all in\n"
  "flight together, shows one row per hop and then pings every hop it\n"
  "found. Its destination and ping settings are built in.")
set(CPACK_PACKAGE_CONTACT "${HOPTRACE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HOPTRACE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The C and C++ runtimes as dpkg-shlibdeps finds them, and setcap for the
# postinst. The private ICMP library is ours and comes with the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${HOPTRACE_BUILD_PRIVATE_DIR}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
# No prerm or postrm: dpkg removes the files, and their capabilities with
# them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Installed-Size counted as dpkg counts it, and the ar archive's members
# 0644, whatever the file system and the umask (see the script).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_deb_members.cmake)

include(CPack)
