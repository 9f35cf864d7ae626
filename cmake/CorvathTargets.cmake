# corvath_subsystem(<target> <dir> [BELOW <subsystems>...] [DEPS <third-party targets>...])
# One static library per subsystem folder, its sources found by glob so that
# adding a file needs no edit here. Files named *_main.cpp are entry points of
# executables and stay out. BELOW names the subsystems this one may call: the
# layers (README) go one way only, and a lower library reaches an upper one
# through hooks the upper one installs. Programs still take every subsystem at
# once (see below); corvath_link_layer links one library and those below it.
set_property(GLOBAL PROPERTY CORVATH_SUBSYSTEMS "")

function(corvath_subsystem target dir)
  cmake_parse_arguments(S "" "" "DEPS;BELOW" ${ARGN})
  set_property(GLOBAL PROPERTY CORVATH_BELOW_${target} "${S_BELOW}")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${dir}/*.cpp ${dir}/*.cc ${dir}/*.c ${dir}/*.S)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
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

# corvath_link_all(<target>): ordinary static linking of every subsystem for
# tests and benchmarks, in one rescanned group: only what is referenced is pulled.
function(corvath_link_all target)
  get_property(libs GLOBAL PROPERTY CORVATH_SUBSYSTEMS)
  list(JOIN libs "," joined)
  target_link_libraries(${target} PRIVATE corvath_flags "$<LINK_GROUP:RESCAN,${joined}>")
endfunction()

# The library and every library below it, each before all that it calls.
function(_corvath_layer_visit l)
  get_property(seen GLOBAL PROPERTY _CORVATH_VISITED)
  if(l IN_LIST seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _CORVATH_VISITED ${l})
  get_property(below GLOBAL PROPERTY CORVATH_BELOW_${l})
  foreach(b ${below})
    _corvath_layer_visit(${b})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY _CORVATH_POSTORDER ${l})
endfunction()

function(_corvath_layer_order lib out)
  set_property(GLOBAL PROPERTY _CORVATH_VISITED "")
  set_property(GLOBAL PROPERTY _CORVATH_POSTORDER "")
  _corvath_layer_visit(${lib})
  get_property(post GLOBAL PROPERTY _CORVATH_POSTORDER)
  list(REVERSE post)
  set(${out} ${post} PARENT_SCOPE)
endfunction()

# corvath_link_layer(<target> <subsystem>): links the subsystem and the ones
# below it, in layer order and nothing else, so a test of a lower layer shows
# that it needs nothing above it.
function(corvath_link_layer target lib)
  _corvath_layer_order(${lib} libs)
  # One rescanned group: the renderer's own libraries call each other both ways.
  list(JOIN libs "," joined)
  target_link_libraries(${target} PRIVATE corvath_flags "$<LINK_GROUP:RESCAN,${joined}>")
endfunction()
