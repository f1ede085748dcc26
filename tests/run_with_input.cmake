# Runs COMMAND (a list) with the file INPUT as its standard input and fails
# unless it exits with STATUS, its standard output (CR LF read as LF) is
# the lines of the list LINES when given, and its standard error matches
# STDERR when given.
execute_process(COMMAND ${COMMAND} INPUT_FILE "${INPUT}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
string(REPLACE "\r" "" out "${out}")
if(NOT rc EQUAL STATUS)
  message(FATAL_ERROR "expected exit status ${STATUS}, got ${rc}: ${err}")
endif()
if(DEFINED LINES)
  string(REPLACE ";" "\n" expected "${LINES}")
  if(NOT out STREQUAL "${expected}\n")
    message(FATAL_ERROR "standard output is not the lines ${LINES}: '${out}'")
  endif()
endif()
if(DEFINED STDERR AND NOT err MATCHES "${STDERR}")
  message(FATAL_ERROR "standard error does not match '${STDERR}': ${err}")
endif()
