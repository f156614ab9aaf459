# Turns a text into a C++ string literal of hexadecimal escapes, one per
# byte, so that no character of it (blank, quote, caret, backslash,
# semicolon, a byte of 0x80 or above) is split, quoted, converted or
# evaluated on the way into the program. Every escape is followed by the
# next one's backslash, so none runs on into the byte after it, and a
# numeric escape is never converted to the execution character set.
function(hoptrace_bytes_initialiser text out_var)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
  set(${out_var} "\"${bytes}\"" PARENT_SCOPE)
endfunction()

# hoptrace_executable(NAME DESTINATION FOLLOW_UP_PING PING_SIZE PING_COUNT [OUTPUT_DIR])
# Builds one hoptrace program whose built-in settings are the four texts.
function(hoptrace_executable name destination follow_up_ping ping_size ping_count)
  hoptrace_bytes_initialiser("${destination}" HOPTRACE_DESTINATION_BYTES)
  hoptrace_bytes_initialiser("${follow_up_ping}" HOPTRACE_FOLLOW_UP_PING_BYTES)
  hoptrace_bytes_initialiser("${ping_size}" HOPTRACE_PING_SIZE_BYTES)
  hoptrace_bytes_initialiser("${ping_count}" HOPTRACE_PING_COUNT_BYTES)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/settings_${name})
  configure_file(${PROJECT_SOURCE_DIR}/run/built_in_settings.h.in ${dir}/built_in_settings.h @ONLY)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/run/main.cpp ${HOPTRACE_WINDOWS_RESOURCES})
  target_include_directories(${name} PRIVATE ${dir})
  target_link_libraries(${name} PRIVATE hoptrace_core)
  if(WIN32)
    # The resource compiler reads the manifest that the resource script names.
    set_property(SOURCE ${HOPTRACE_WINDOWS_RESOURCES} TARGET_DIRECTORY ${name} APPEND PROPERTY
      OBJECT_DEPENDS ${HOPTRACE_MANIFEST})
  endif()
  if(ARGC GREATER 5)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARGV5} OUTPUT_NAME hoptrace)
  endif()
endfunction()
