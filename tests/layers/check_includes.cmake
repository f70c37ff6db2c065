# Fails when an include in src/ or apps/ crosses a layer the wrong way.
#   cmake -DSOURCE_DIR=<repository> -P check_includes.cmake
# The layers and what each may see are in cmake/layers.cmake. Every layer's
# headers sit below the one include root src/, so this check, not the compiler,
# is what refuses a wrong include; it names the layers on both sides.
cmake_minimum_required(VERSION 3.20)
include(${SOURCE_DIR}/cmake/layers.cmake)
set(src ${SOURCE_DIR}/src)
set(apps ${SOURCE_DIR}/apps)

# The layer of a file, by its path below the repository: the folder below src/,
# or "program" for anything below apps/.
function(layer_of out rel)
  if(rel MATCHES "^apps/")
    set(layer program)
  elseif(rel MATCHES "^src/(platform|system|sim|trace)/")
    set(layer ${CMAKE_MATCH_1})
  else()
    set(layer none)
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# True when `rel` (below the repository) lies in one of the given parts
# (folders below src/).
function(in_part out rel)
  set(${out} FALSE PARENT_SCOPE)
  foreach(part ${ARGN})
    if(rel MATCHES "^src/${part}/")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# What the files of each layer may include: whole layers, and single headers
# of a layer below (named as below src/).
set(may_platform platform)
set(may_sim sim)
set(may_system system)
set(may_trace trace)
set(may_program program sim system trace platform)
set(headers_sim ${SONARIA_LINE_HEADERS})
set(headers_system ${SONARIA_API_HEADERS})
set(headers_trace ${SONARIA_TRACE_HEADERS})

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${src}/*.h ${src}/*.cpp ${apps}/*.h ${apps}/*.cpp)
list(SORT files)
set(faults "")
foreach(rel ${files})
  layer_of(from "${rel}")
  if(from STREQUAL "none")
    string(APPEND faults "\n  ${rel}: in no layer (put it in a layer's folder, see cmake/layers.cmake)")
    continue()
  endif()
  get_filename_component(dir ${SOURCE_DIR}/${rel} DIRECTORY)
  file(STRINGS ${SOURCE_DIR}/${rel} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    # Resolve as the compiler would: next to the including file, then below
    # src/, and for a program also below apps/.
    if(EXISTS ${dir}/${name})
      file(REAL_PATH ${dir}/${name} target)
    elseif(EXISTS ${src}/${name})
      file(REAL_PATH ${src}/${name} target)
    elseif(from STREQUAL "program" AND EXISTS ${apps}/${name})
      file(REAL_PATH ${apps}/${name} target)
    else()
      continue()  # not ours: the standard library, POSIX, GoogleTest
    endif()
    file(RELATIVE_PATH to_rel ${SOURCE_DIR} ${target})
    if(NOT to_rel MATCHES "^(src|apps)/")
      string(APPEND faults "\n  ${rel}: #include \"${name}\" reaches outside src/ and apps/")
      continue()
    endif()
    layer_of(to "${to_rel}")
    string(REGEX REPLACE "^src/" "" to_header "${to_rel}")
    if(NOT to IN_LIST may_${from} AND NOT to_header IN_LIST headers_${from})
      string(APPEND faults "\n  ${rel} (${from}): #include \"${name}\" is ${to_rel} (${to})")
      continue()
    endif()
    # A program includes its own folder's headers and what the programs share
    # (apps/common), never another program's; what they share, no program's.
    if(to_rel MATCHES "^apps/([^/]+)/")
      set(to_app ${CMAKE_MATCH_1})
      string(REGEX MATCH "^apps/([^/]+)/" unused "${rel}")
      set(from_app ${CMAKE_MATCH_1})
      if(NOT to_app STREQUAL from_app AND NOT to_app STREQUAL "common")
        string(APPEND faults "\n  ${rel} (program ${from_app}): #include \"${name}\" is ${to_rel} (program ${to_app})")
        continue()
      endif()
    endif()
    # Inside the system: the dialogue is its bottom, start-up its top.
    if(from STREQUAL "system" AND to STREQUAL "system")
      in_part(from_bottom "${rel}" ${SONARIA_SYSTEM_BOTTOM})
      in_part(to_bottom "${to_rel}" ${SONARIA_SYSTEM_BOTTOM})
      in_part(from_top "${rel}" ${SONARIA_SYSTEM_TOP})
      in_part(to_top "${to_rel}" ${SONARIA_SYSTEM_TOP})
      if(from_bottom AND NOT to_bottom)
        string(APPEND faults "\n  ${rel} (system's bottom): #include \"${name}\" is ${to_rel} (system, above it)")
      elseif(to_top AND NOT from_top)
        string(APPEND faults "\n  ${rel} (system): #include \"${name}\" is ${to_rel} (system's top, for the programs)")
      endif()
    endif()
  endforeach()
endforeach()

list(LENGTH files count)
if(faults)
  message(FATAL_ERROR "Includes that cross a layer the wrong way:${faults}")
endif()
message(STATUS "${count} files in src/ and apps/, every include within its layer's view")
