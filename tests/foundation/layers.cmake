# The runtime's libraries keep to their layers (README): none names a symbol
# that only a library above it defines, read from nm's symbol tables.
set(_layer_libs "")
get_property(_subsystems GLOBAL PROPERTY CORVATH_SUBSYSTEMS)
foreach(lib ${_subsystems})
  list(APPEND _layer_libs --lib ${lib}=$<TARGET_FILE:${lib}>)
endforeach()
set(_layer_checks "")
# The subsystem libraries above os still reach the shell's configuration and
# each other directly; they join this list as they move to hooks.
foreach(lib corvath_platform corvath_core corvath_os corvath_disc halden_gx)
  _corvath_layer_order(${lib} _below)
  list(JOIN _below "," _joined)
  list(APPEND _layer_checks --check ${lib}=${_joined})
endforeach()
add_test(NAME runtime_layers COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/support/check_layers.py
  ${_layer_libs} ${_layer_checks})
