# Renders the man page PAGE with every groff warning on, and lints it with
# mandoc down to its style notes; any warning or note fails.
execute_process(COMMAND ${GROFF} -man -ww -z -rCHECKSTYLE=3 ${PAGE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "${PAGE}: groff (exit ${rc}):\n${err}")
endif()
execute_process(COMMAND ${MANDOC} -T lint -W style ${PAGE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "${PAGE}: mandoc -T lint (exit ${rc}):\n${out}${err}")
endif()
