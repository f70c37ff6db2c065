# What each layer may see. Each layer is a folder and a library of its own;
# every include is spelled as the path below src/ (or, for a program's own
# headers, below apps/), and the include check (tests/layers/check_includes.cmake)
# refuses an include that crosses a layer the wrong way, naming the layers.
#
#   platform  (src/platform)  sees only itself
#   net       (src/net)       the network module (TCP, TLS, Telnet, the server):
#                             sees itself and the platform; loaded, never included
#   system    (src/system)    sees itself and the platform API
#   sim       (src/sim)       sees itself and the platform's line and clock headers
#   trace     (src/trace)     sees itself, the platform's line, clock and code page
#                             headers and the system's bus protocol and CD letter tables
#   web       (src/web)       sees itself, the simulated machine, the platform's
#                             line and clock headers and the trace's protocol names
#   programs  (apps/)         see every layer, their own folder and what they share
#                             (apps/common), never another program's folder
#
# Inside the platform and the system the parts have an order (SONARIA_PARTS_*
# below): no include runs back up.

# The platform API: the only platform headers the system code includes, with
# the chips' register maps and the COM wiring its drivers program by.
set(SONARIA_API_HEADERS platform/api.h platform/cp437.h platform/uart_regs.h platform/pic_regs.h
                        platform/com_ports.h)
# What the simulated machine needs of the platform: a line and its paced
# sender, the clock, time, a tty's line settings, a line served on the network
# and the small POSIX helpers.
set(SONARIA_LINE_HEADERS platform/backplane.h platform/time/clock.h platform/lines/line.h
                         platform/time/time.h platform/cp437.h platform/lines/paced_tx.h platform/posix.h
                         platform/lines/tty.h platform/lines/rfc2217_server.h platform/lines/net_url.h
                         platform/lines/net_module.h)
# What the session trace (recorder, reader, replay) needs of the platform, and
# the system's tables of the bus protocol and the CD letters (data only), by
# which it names frames and letters.
set(SONARIA_TRACE_HEADERS platform/lines/line.h platform/time/time.h platform/time/clock.h
                          platform/cp437.h system/bus/bus_protocol.h system/cdlink/cd_letters.h)
# What the web view needs besides the simulated machine: the platform's headers
# the machine sees, and the trace's names of modules and operations.
set(SONARIA_WEB_HEADERS ${SONARIA_LINE_HEADERS} trace/protocol.h)

# The layers, each a folder below src/ (the programs, apps/, are "program"),
# and what each may include: whole layers (SONARIA_MAY_<layer>) and single
# headers of others (SONARIA_HEADERS_<layer>). A new layer is a row here.
set(SONARIA_LAYERS platform net system sim trace web)
set(SONARIA_MAY_platform platform)
# The network module (TCP, TLS, Telnet, the server), loaded by the programs.
set(SONARIA_MAY_net net platform)
set(SONARIA_MAY_system system)
set(SONARIA_MAY_sim sim)
set(SONARIA_MAY_trace trace)
set(SONARIA_MAY_web web sim)
set(SONARIA_MAY_program program platform system sim trace web)
set(SONARIA_HEADERS_system ${SONARIA_API_HEADERS})
set(SONARIA_HEADERS_sim ${SONARIA_LINE_HEADERS})
set(SONARIA_HEADERS_trace ${SONARIA_TRACE_HEADERS})
set(SONARIA_HEADERS_web ${SONARIA_WEB_HEADERS})

# The parts inside a layer, bottom first: a part may include its own files and
# those of the parts on the levels below it, never one above nor one beside it
# on its level (parts on one level are joined by commas). Each part is a path
# below the layer's folder: a folder ("time/") or a file ("backplane.h");
# "*" is the files in the layer's folder itself that no other part names.
#
# The platform: its API and helpers; the program's end; machine time and the
# waiter; the console; the lines; the chips (a UART drives a line); the
# backplane (the PC as a device sees it: COM ports and the clock); the PC.
set(SONARIA_PARTS_platform "*" exit/ time/ console/ lines/ chips/ backplane.h pc/)
# The system: the dialogue at the bottom; the two drivers; the display;
# the sequences; the menus; start-up at the top, for the programs alone.
set(SONARIA_PARTS_system dialogue/ "bus/,cdlink/" display/ sequences/ menus/ startup/)
# Includes that still run up inside a layer while a change removes them, each
# as "from -> to" (paths below src/) with a comment naming the change: none.
set(SONARIA_PARTS_PENDING)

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
