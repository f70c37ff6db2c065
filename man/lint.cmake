# Renders the man page PAGE with every groff warning on; any warning fails.
execute_process(COMMAND ${GROFF} -man -ww -z -rCHECKSTYLE=3 ${PAGE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "${PAGE}: groff (exit ${rc}):\n${err}")
endif()
