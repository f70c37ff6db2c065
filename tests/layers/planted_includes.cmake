# The layer check fed wrong includes: each planted in a copy of the tree, and
# each must fail the check with both sides named.
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch> -P planted_includes.cmake
cmake_minimum_required(VERSION 3.20)

# file | the include planted | what the check must say
set(cases
  "src/platform/chips/pic8259.cpp|platform/pc/pc.h|src/platform/chips/pic8259.cpp (platform chips/): #include \"platform/pc/pc.h\" is src/platform/pc/pc.h (platform pc/, above it)"
  "src/system/bus/exchange.cpp|system/menus/motor_menu.h|src/system/bus/exchange.cpp (system bus/): #include \"system/menus/motor_menu.h\" is src/system/menus/motor_menu.h (system menus/, above it)"
  "src/system/bus/exchange.cpp|system/cdlink/cd_protocol.h|src/system/bus/exchange.cpp (system bus/): #include \"system/cdlink/cd_protocol.h\" is src/system/cdlink/cd_protocol.h (system cdlink/, beside it)"
  "src/platform/console/console.cpp|platform/lines/line.h|src/platform/console/console.cpp (platform console/): #include \"platform/lines/line.h\" is src/platform/lines/line.h (platform lines/, above it)"
  "src/sim/cd_drive.cpp|platform/pc/pc.h|src/sim/cd_drive.cpp (sim): #include \"platform/pc/pc.h\" is src/platform/pc/pc.h (platform)")

set(failed "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 file)
  list(GET c 1 header)
  list(GET c 2 said)
  set(tree ${WORK_DIR}/planted)
  file(REMOVE_RECURSE ${tree})
  file(COPY ${SOURCE_DIR}/src ${SOURCE_DIR}/apps ${SOURCE_DIR}/cmake DESTINATION ${tree})
  file(APPEND ${tree}/${file} "#include \"${header}\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(FIND "${out}" "${said}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    string(APPEND failed "\n  ${file} -> ${header}: the check gave ${result} and said:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR}/planted)
if(failed)
  message(FATAL_ERROR "Planted includes the check let through or did not name:${failed}")
endif()
list(LENGTH cases count)
message(STATUS "${count} planted includes, each refused and named")
