# The same commit builds the same bytes, in any folder, at any time and under
# any umask (https://reproducible-builds.org/docs/):
#
# - The folders of the sources and of the build are written into the
#   binaries as "." (-ffile-prefix-map, GCC and Clang), so that neither the
#   debugging data nor the build ID that is computed over it (ld --build-id)
#   depends on where the tree lies.
# - Directories that an installation makes are 0755 whatever the umask; the
#   files carry the modes that install() gives them.
# - CPack reads SOURCE_DATE_EPOCH and then sets the time of every file in the
#   Windows zip to it. Where it is not set, cpack takes the time of the
#   sources' last commit (see cpack_source_date.cmake). The Debian package's
#   times are dpkg-buildpackage's: SOURCE_DATE_EPOCH, or where it is not set,
#   the time of debian/changelog's latest entry.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # GCC takes the last of the maps that match a path, so the build folder,
  # which is often inside the sources', comes after them.
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endif()
# GNU ld writes the time of the link into a Windows program's header
# (TimeDateStamp, which Windows reads for nothing a console program needs);
# 0 instead.
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options("LINKER:--no-insert-timestamp")
endif()

# CMake makes an installation's folders with mkdir(2), whose mode the umask
# narrows: CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS (and its CPack twin)
# keeps a lax umask's 0775 at 0755, but cannot widen a strict one's 0700. So
# the installation also notes at its start which of its folders do not exist
# yet, and gives those 0755 at its end; a folder that was there before keeps
# its own mode (Debian's /usr/local/share is 2775 root:staff). Every
# component's installation does so, the zip's too. A new install()
# destination belongs in the list below.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(HOPTRACE_INSTALL_DIRECTORIES_SCRIPT ${PROJECT_BINARY_DIR}/install_directories.cmake)
install(CODE "include(\"${HOPTRACE_INSTALL_DIRECTORIES_SCRIPT}\")\nhoptrace_note_new_directories()"
  ALL_COMPONENTS)
# At the end of the configuration, when every destination is known: the
# installation's folders, and the rule that runs after all other rules.
function(hoptrace_install_directories_0755)
  set(HOPTRACE_INSTALL_DIRECTORIES ${CMAKE_INSTALL_BINDIR} ${HOPTRACE_PRIVATE_DIR} ${HOPTRACE_PING_DIR}
    ${CMAKE_INSTALL_MANDIR}/man1 .)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install_directories.cmake.in
    ${HOPTRACE_INSTALL_DIRECTORIES_SCRIPT} @ONLY)
  install(CODE "hoptrace_give_new_directories_0755()" ALL_COMPONENTS)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL hoptrace_install_directories_0755)

set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_source_date.cmake)
set(CPACK_HOPTRACE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
