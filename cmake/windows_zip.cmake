# The Windows program as a Windows user gets it: one zip, a folder inside it
# with hoptrace.exe, README.txt, a short text for Windows users with this
# build's settings filled in, and LICENSE.txt, the licence.
#
#   cmake --preset windows-i686 && cmake --build --preset windows-i686
#   (cd build-win32 && cpack)   # build-win32/hoptrace-<version>-win32.zip
#
# The zip's files are a component of their own, left out of a plain
# `cmake --install`, which keeps the program in bin/ as everywhere else.
configure_file(${PROJECT_SOURCE_DIR}/doc/windows-readme.txt ${CMAKE_BINARY_DIR}/windows/README.txt
  @ONLY NEWLINE_STYLE CRLF)
install(TARGETS hoptrace RUNTIME DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/windows/LICENSE.txt @ONLY
  NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/windows/README.txt ${CMAKE_BINARY_DIR}/windows/LICENSE.txt
  DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME hoptrace)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME hoptrace-${PROJECT_VERSION}-win32)
# Only the zip's component, installed as a whole project (no per-component
# archives), under the folder named like the zip.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};hoptrace;windows_zip;/")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Its files in the order of their names, whatever the file system (see the
# script).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_zip_order.cmake)

include(CPack)
