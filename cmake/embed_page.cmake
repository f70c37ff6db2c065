# Makes the C++ source of a page kept as files: the HTML with its style sheet
# and script written into it where it links them, as one byte array.
#   cmake -DHTML=... -DCSS=... -DJS=... -DHEADER=trace/timeline_page.h -DNAMESPACE=trace
#         -DNAME=kTimelinePage -DOUT=... -P embed_page.cmake
file(READ ${HTML} page)
file(READ ${CSS} css)
file(READ ${JS} js)
get_filename_component(css_name ${CSS} NAME)
get_filename_component(js_name ${JS} NAME)
set(css_link "<link rel=\"stylesheet\" href=\"${css_name}\">")
set(js_link "<script src=\"${js_name}\"></script>")
string(FIND "${page}" "${css_link}" css_at)
string(FIND "${page}" "${js_link}" js_at)
if(css_at EQUAL -1 OR js_at EQUAL -1)
  message(FATAL_ERROR "${HTML} links neither ${css_name} nor ${js_name} as the build expects")
endif()
# Placeholders first: the sheet and the script may hold anything, also text
# that looks like a link.
string(REPLACE "${css_link}" "@SONARIA_CSS@" page "${page}")
string(REPLACE "${js_link}" "@SONARIA_JS@" page "${page}")
string(REPLACE "@SONARIA_CSS@" "<style>\n${css}</style>" page "${page}")
string(REPLACE "@SONARIA_JS@" "<script>\n${js}</script>" page "${page}")
# Back through a file so that READ ... HEX sees the bytes as they are.
file(WRITE ${OUT}.page "${page}")
file(READ ${OUT}.page hex HEX)
file(REMOVE ${OUT}.page)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
get_filename_component(html_name ${HTML} NAME)
file(WRITE ${OUT}.new "// Made by the build from ${html_name}, ${css_name} and ${js_name}; edit those, not this.\n"
     "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\nconst char ${NAME}[] = {\n${bytes}'\\0'};\n\n}  // namespace ${NAMESPACE}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
file(REMOVE ${OUT}.new)
