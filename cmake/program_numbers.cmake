# The program's own numbers that its documents state (the manual page, the
# Windows text), read from the headers that define them, so that a change
# there reaches the documents with the next build.

# hoptrace_header_number(HEADER NAME OUT_VAR): the value of
# `inline constexpr TYPE NAME = NUMBER;` in HEADER (from the source root).
function(hoptrace_header_number header name out_var)
  file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines
    REGEX "^inline constexpr [a-z:_0-9]+ ${name} = [0-9]+;")
  list(LENGTH lines found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "${header} holds no line 'inline constexpr TYPE ${name} = NUMBER;'")
  endif()
  string(REGEX MATCH " = ([0-9]+)" value "${lines}")
  set(${out_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

hoptrace_header_number(probe/icmp_binding.h ECHO_TIMEOUT_MS HOPTRACE_ECHO_TIMEOUT_MS)
hoptrace_header_number(probe/probe_scheduler.h PROBE_START_SPACING_MS HOPTRACE_PROBE_START_SPACING_MS)
hoptrace_header_number(probe/hop_table.h MAX_HOPS hoptrace_max_hops)
hoptrace_header_number(probe/hop_table.h PROBES_PER_HOP hoptrace_probes_per_hop)

# hoptrace_seconds_text(MILLISECONDS OUT_VAR): "4.8" for 4780, to a tenth.
function(hoptrace_seconds_text ms out_var)
  math(EXPR tenths "(${ms} + 50) / 100")
  math(EXPR whole "${tenths} / 10")
  math(EXPR tenth "${tenths} % 10")
  set(${out_var} "${whole}.${tenth}" PARENT_SCOPE)
endfunction()

# A trace lasts from its last start and the pause after it, when every probe
# is answered at once, to its last start and that probe's time-out, when
# none is.
math(EXPR hoptrace_probes "${hoptrace_max_hops} * ${hoptrace_probes_per_hop}")
math(EXPR hoptrace_shortest_ms "${hoptrace_probes} * ${HOPTRACE_PROBE_START_SPACING_MS}")
math(EXPR hoptrace_longest_ms
  "(${hoptrace_probes} - 1) * ${HOPTRACE_PROBE_START_SPACING_MS} + ${HOPTRACE_ECHO_TIMEOUT_MS}")
hoptrace_seconds_text(${hoptrace_shortest_ms} HOPTRACE_SHORTEST_TRACE_S)
hoptrace_seconds_text(${hoptrace_longest_ms} HOPTRACE_LONGEST_TRACE_S)
