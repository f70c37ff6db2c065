# What each layer may see. The build gives every layer an include root that
# holds only these (symbolic links into src/, made by sonaria_view below), and
# the include check (tests/layers/check_includes.cmake) reads the same lists.
#
#   platform  sees only itself
#   sim       sees itself and the platform's line and clock headers
#   system    sees itself and the platform API
#   trace     sees itself and the platform's line, clock and code page headers
#   cli       (src/*.h, src/*.cpp) sees everything below the programs
#   programs  (src/main.cpp, src/sim/sim_main.cpp) see everything

set(SONARIA_SYSTEM_DIRS bus cdlink display menus sequences shell)
# The platform API: the only platform headers the system code includes, with
# the chips' register maps and the COM wiring its drivers program by.
set(SONARIA_API_HEADERS platform/api.h platform/cp437.h platform/uart_regs.h platform/pic_regs.h
                        platform/com_ports.h)
# What the simulated machine needs of the platform: a line and its paced
# sender, the clock, time, a tty's line settings, a line served on the network
# and the small POSIX helpers.
set(SONARIA_LINE_HEADERS platform/backplane.h platform/clock.h platform/line.h platform/time.h
                         platform/cp437.h platform/paced_tx.h platform/posix.h platform/tty.h
                         platform/net_server.h platform/net_url.h)
# What the session trace (recorder, reader, replay) needs of the platform.
set(SONARIA_TRACE_HEADERS platform/line.h platform/time.h platform/clock.h platform/cp437.h)
set(SONARIA_PROGRAM_SOURCES main.cpp sim/sim_main.cpp)

# Makes ${CMAKE_BINARY_DIR}/views/<name>, an include root holding a link to
# each given entry of src/ (a directory or one header), and sets <out> to it.
function(sonaria_view out name)
  set(root ${CMAKE_BINARY_DIR}/views/${name})
  file(REMOVE_RECURSE ${root})
  foreach(entry ${ARGN})
    get_filename_component(parent ${root}/${entry} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${entry} ${root}/${entry} SYMBOLIC)
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# Sources are listed, not globbed; this stops a .cpp file below <dir> that no
# target of ours lists from being left out of the build unnoticed.
function(sonaria_check_listed dir)
  set(listed "")
  foreach(target ${ARGN})
    get_target_property(target_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${target_dir})
      list(APPEND listed ${source})
    endforeach()
  endforeach()
  file(GLOB_RECURSE present ${dir}/*.cpp)
  foreach(source ${present})
    if(NOT source IN_LIST listed)
      message(FATAL_ERROR "${source} is in no target: list it in the CMakeLists.txt of its directory")
    endif()
  endforeach()
endfunction()
