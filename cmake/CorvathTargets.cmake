# corvath_subsystem(<target> <dir> [DEPS <third-party targets>...])
# One static library per subsystem folder, its sources found by glob so that
# adding a file needs no edit here. Files named *_main.cpp are entry points of
# executables and stay out. cmake/layers.txt orders the libraries: each calls
# only those of earlier layers, and a lower library reaches an upper one
# through hooks the upper one installs. Programs take every subsystem at once
# (see below); corvath_link_layer links one library and those below it.
set_property(GLOBAL PROPERTY CORVATH_SUBSYSTEMS "")
set_property(GLOBAL PROPERTY CORVATH_SUBSYSTEM_DIRS "")

# The layers, bottom first: CORVATH_LAYERS lists the libraries in that order and
# CORVATH_LAYER_<name> holds each one's layer number.
set(CORVATH_LAYERS_FILE ${CMAKE_SOURCE_DIR}/cmake/layers.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVATH_LAYERS_FILE})
file(STRINGS ${CORVATH_LAYERS_FILE} _layer_lines)
set(CORVATH_LAYERS "")
set(_layer 0)
foreach(_line IN LISTS _layer_lines)
  string(REGEX REPLACE "#.*" "" _line "${_line}")
  string(STRIP "${_line}" _line)
  if(_line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" _names "${_line}")
  foreach(_n IN LISTS _names)
    if(DEFINED CORVATH_LAYER_${_n})
      message(FATAL_ERROR "${_n} is named twice in ${CORVATH_LAYERS_FILE}")
    endif()
    set(CORVATH_LAYER_${_n} ${_layer})
    list(APPEND CORVATH_LAYERS ${_n})
  endforeach()
  math(EXPR _layer "${_layer} + 1")
endforeach()

function(corvath_subsystem target dir)
  cmake_parse_arguments(S "" "" "DEPS" ${ARGN})
  if(NOT DEFINED CORVATH_LAYER_${target})
    message(FATAL_ERROR "${target} has no layer in ${CORVATH_LAYERS_FILE}")
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${dir}/*.cpp ${dir}/*.cc ${dir}/*.c ${dir}/*.S)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  set_property(GLOBAL APPEND PROPERTY CORVATH_SUBSYSTEM_DIRS ${target}=${dir})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_link_libraries(${target} PUBLIC corvath_flags ${S_DEPS})
    set_property(GLOBAL APPEND PROPERTY CORVATH_SUBSYSTEMS ${target})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE corvath_flags ${S_DEPS})
  endif()
endfunction()

# corvath_link_runtime(<exe>): links every subsystem whole, so registration
# units (static constructors nobody references) survive.
function(corvath_link_runtime exe)
  get_property(libs GLOBAL PROPERTY CORVATH_SUBSYSTEMS)
  target_link_libraries(${exe} PRIVATE corvath_flags "$<LINK_LIBRARY:WHOLE_ARCHIVE,${libs}>")
endfunction()

# The built libraries of layers up to <lib>'s (all of them without one), top
# first: a static link in this order pulls each library before what it calls.
function(_corvath_layer_order lib out)
  get_property(built GLOBAL PROPERTY CORVATH_SUBSYSTEMS)
  set(libs "")
  foreach(l IN LISTS CORVATH_LAYERS)
    if(NOT l IN_LIST built)
      continue()
    endif()
    if(lib AND NOT l STREQUAL lib AND NOT CORVATH_LAYER_${l} LESS CORVATH_LAYER_${lib})
      continue()
    endif()
    list(APPEND libs ${l})
  endforeach()
  list(REVERSE libs)
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# corvath_link_all(<target>): ordinary static linking of every subsystem for
# tests and benchmarks, in layer order: only what is referenced is pulled.
function(corvath_link_all target)
  _corvath_layer_order("" libs)
  target_link_libraries(${target} PRIVATE corvath_flags ${libs})
endfunction()

# corvath_link_layer(<target> <subsystem>): links the subsystem and the ones
# below it, in layer order and nothing else, so a test of a lower layer shows
# that it needs nothing above it.
function(corvath_link_layer target lib)
  _corvath_layer_order(${lib} libs)
  target_link_libraries(${target} PRIVATE corvath_flags ${libs})
endfunction()
