# The input layer: pad layer, controller table and files over SDL2 virtual gamepads.
corvath_test(pad_layer SOURCES pad_layer_test.cpp)
corvath_test(controller_table SOURCES controller_table_test.cpp)
corvath_test(controller_files SOURCES controller_files_test.cpp)
corvath_fuzz_target(controller_files SOURCES controller_files_fuzz.cpp CORPUS controller_files_corpus)
