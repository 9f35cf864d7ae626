# corvath_subsystem(<target> <dir> [DEPS <third-party targets>...])
# One static library per subsystem folder, its sources found by glob so that
# adding a file needs no edit here. Files named *_main.cpp are entry points of
# executables and stay out. Subsystem libraries do not link each other: a
# program takes all of them at once (see below), so their order never matters.
set_property(GLOBAL PROPERTY CORVATH_SUBSYSTEMS "")

function(corvath_subsystem target dir)
  cmake_parse_arguments(S "" "" "DEPS" ${ARGN})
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
  # The NAND root's first-run files, seeded from beside the executable.
  add_custom_command(TARGET ${exe} POST_BUILD COMMAND ${CMAKE_COMMAND} -E copy_directory
    ${CMAKE_SOURCE_DIR}/runtime/assets/wii $<TARGET_FILE_DIR:${exe}>/wii_bootstrap VERBATIM)
endfunction()

# corvath_link_all(<target>): ordinary static linking of every subsystem for
# tests and benchmarks, in one rescanned group: only what is referenced is pulled.
function(corvath_link_all target)
  get_property(libs GLOBAL PROPERTY CORVATH_SUBSYSTEMS)
  list(JOIN libs "," joined)
  target_link_libraries(${target} PRIVATE corvath_flags "$<LINK_GROUP:RESCAN,${joined}>")
endfunction()
