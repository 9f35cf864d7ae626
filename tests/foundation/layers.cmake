# The project's libraries keep to cmake/layers.txt: none needs a symbol that
# only a later or sibling library defines (nm), nor includes such a library's
# header; the runtime includes halden's headers only from halden/include.
set(_layer_args "")
get_property(_dirs GLOBAL PROPERTY CORVATH_SUBSYSTEM_DIRS)
foreach(_d ${_dirs})
  list(APPEND _layer_args --src ${_d})
endforeach()
get_property(_subsystems GLOBAL PROPERTY CORVATH_SUBSYSTEMS)
foreach(_lib ${_subsystems})
  list(APPEND _layer_args --lib ${_lib}=$<TARGET_FILE:${_lib}>)
endforeach()
add_test(NAME runtime_layers COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/support/check_layers.py
  --layers ${CORVATH_LAYERS_FILE}
  --archives ${CMAKE_BINARY_DIR}/runtime --archives ${CMAKE_BINARY_DIR}/halden
  --public ${CMAKE_SOURCE_DIR}/halden/include
  --sealed ${CMAKE_SOURCE_DIR}/halden
  --root ${CMAKE_SOURCE_DIR} --root ${CMAKE_SOURCE_DIR}/halden/include
  ${_layer_args})
add_test(NAME runtime_layers_checker COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/foundation/check_layers_test.py)
