# The input layer: pad layer, controller table and files over SDL2 virtual gamepads.
corvath_test(pad_layer SOURCES pad_layer_test.cpp)
corvath_test(controller_table SOURCES controller_table_test.cpp)
corvath_test(controller_files SOURCES controller_files_test.cpp)
corvath_fuzz_target(controller_files SOURCES controller_files_fuzz.cpp CORPUS controller_files_corpus)
# Real key events need an X server: the test gets one of its own.
pkg_check_modules(XTEST_LIBS IMPORTED_TARGET xtst x11)
if(XTEST_LIBS_FOUND)
  corvath_test(pad_keyboard_xtest SOURCES pad_keyboard_xtest.cpp LIBS PkgConfig::XTEST_LIBS XVFB)
endif()
corvath_test(pad_replacements SOURCES pad_replacements_test.cpp)
target_link_options(test_pad_replacements PRIVATE "LINKER:--wrap=_Z28halden_set_button_icon_stylei")
# Binding expressions, bindings over virtual pads, key binds, the mapping wizard.
corvath_test(input_expr SOURCES input_expr_test.cpp)
corvath_test(input_bindings SOURCES input_bindings_test.cpp)
corvath_fuzz_target(input_expr SOURCES input_expr_fuzz.cpp CORPUS input_expr_corpus)
corvath_fuzz_target(dolphin_ini SOURCES dolphin_ini_fuzz.cpp CORPUS dolphin_ini_corpus)
corvath_test(controller_wizard_sdl SOURCES controller_wizard_test.cpp)
# Wii Remotes, discovery, calibration, the virtual remote and the frame latch.
corvath_test(wii_remote_sdl SOURCES wii_remote_test.cpp)
corvath_test(scripted_input SOURCES scripted_input_test.cpp)
corvath_fuzz_target(input_script SOURCES input_script_fuzz.cpp CORPUS input_script_corpus)
# WPAD and KPAD records decoded by the SDK's layouts under qemu-ppc.
corvath_ppc_program(kpad_status_decoder SOURCES ${CMAKE_SOURCE_DIR}/tests/input/kpad_status_decoder.c)
corvath_test(kpad_replacements SOURCES kpad_replacements_test.cpp)
corvath_test_uses_ppc(kpad_replacements kpad_status_decoder)
# ostrevan-example's Wii Remote demo: virtual pads and a virtual remote, keys through XTest.
corvath_test(example_guest_wii_remote SOURCES wii_remote_demo_test.cpp XVFB)
add_dependencies(test_example_guest_wii_remote ostrevan-example)
corvath_test_uses_ppc(example_guest_wii_remote pad_status_decoder kpad_status_decoder)
target_compile_definitions(test_example_guest_wii_remote PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>")
