# Runs COMMAND (a list) and fails unless it exits nonzero with standard
# error matching STDERR.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "expected a failure, got exit status 0")
endif()
if(NOT err MATCHES "${STDERR}")
  message(FATAL_ERROR "standard error does not match '${STDERR}': ${err}")
endif()
message(STATUS "exit status ${rc}: ${err}")
