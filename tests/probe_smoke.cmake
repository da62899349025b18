# The probe's exit codes and output on a few fixed inputs.
function(check args input want_rc want_out)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/probe_in.json "${input}")
  execute_process(COMMAND ${PROBE} ${args} INPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/probe_in.json
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
  if(NOT rc EQUAL want_rc OR NOT out STREQUAL "${want_out}")
    message(FATAL_ERROR "kvprobe ${args} <<${input}>>: got ${rc} '${out}', want ${want_rc} '${want_out}'")
  endif()
endfunction()
check("parse" "{\"b\":1,\"a\":[true,null]}" 0 "{\"a\":[true,null],\"b\":1}\n")
check("parse" "" 1 "error: EOF while parsing a value at line 1 column 0\n")
check("read;ChannelDesc;text" "[\"a\",\"b\",\"c\"]" 0 "{\"name\":\"a\",\"color\":\"b\",\"ch_label\":\"c\"}\n")
check("read;ChannelDesc;body" "[\"a\",\"b\",\"c\",\"d\"]" 1 "error: invalid length 4, expected 3 elements in sequence\n")
check("read;NoSuchRecord;text" "{}" 2 "")
check("message" "[\"ui_state\",\"x\"]" 0 "{\"type\":\"ui_state\",\"state\":\"x\"}\n")
check("message" "{\"type\":\"ui_state\"}" 1 "error: missing field `state`\n")

# An unknown record type: the usage on standard error, then the known names.
execute_process(COMMAND ${PROBE} read NoSuchRecord text INPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/probe_in.json
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "^usage: kvprobe" OR NOT err MATCHES "ChannelDesc")
  message(FATAL_ERROR "kvprobe read NoSuchRecord: got ${rc} '${out}' '${err}', want 2, no output, the names")
endif()
