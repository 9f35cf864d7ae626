# The example guest: code modules compiled for PowerPC, the disc builder that
# places them (and, through GNU ld, the image the loader must produce), and
# ostrevan-example, the runtime linked with the hand-written guest program.
set(_module_cflags -O2 -fno-pic -G0 -msdata=none -fno-builtin -fno-asynchronous-unwind-tables)
corvath_ppc_object(guest_scale SOURCE ${TEST_SOURCE_DIR}/modules/scale.c CFLAGS ${_module_cflags})
corvath_ppc_object(guest_table SOURCE ${TEST_SOURCE_DIR}/modules/table.S)
corvath_ppc_object(guest_data_refs SOURCE ${TEST_SOURCE_DIR}/modules/data_refs.S)

# The example program and its disc have a folder of their own, never beside
# ostrevan: ostrevan would take the disc beside it for the game's.
set(EXAMPLE_DIR ${CMAKE_BINARY_DIR}/example)
set(EXAMPLE_DISC ${EXAMPLE_DIR}/game)
set(EXAMPLE_IDENTITY ${CMAKE_BINARY_DIR}/include/example_guest/disc_identity.h)
set(EXAMPLE_EXPECTED_LOGIC ${TEST_BINARY_DIR}/expected_main_logic.dol)
get_target_property(_scale ppc_guest_scale PPC_PATH)
get_target_property(_table ppc_guest_table PPC_PATH)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(EXAMPLE_MANIFEST ${TEST_BINARY_DIR}/example_guest.manifest)
add_custom_command(
  OUTPUT ${EXAMPLE_DISC}/sys/main.dol ${EXAMPLE_IDENTITY} ${EXAMPLE_EXPECTED_LOGIC} ${EXAMPLE_MANIFEST}
  COMMAND ${Python3_EXECUTABLE} ${TEST_SOURCE_DIR}/make_disc.py
    --disc ${EXAMPLE_DISC} --header ${EXAMPLE_IDENTITY} --expected ${EXAMPLE_EXPECTED_LOGIC}
    --manifest ${EXAMPLE_MANIFEST} --translate module_scale,module_table_sum,module_twice
    --ld ${PPC_LD} --objcopy ${PPC_OBJCOPY} scale=${_scale} table=${_table}
  DEPENDS ${TEST_SOURCE_DIR}/make_disc.py ${CMAKE_SOURCE_DIR}/tests/system/yaz0.py ${_scale} ${_table}
  COMMENT "Example disc" VERBATIM)
add_custom_target(example_disc ALL DEPENDS ${EXAMPLE_DISC}/sys/main.dol ${EXAMPLE_IDENTITY})
# The AX demo's sample file is encoded by the audio tests' DSP-ADPCM encoder.
add_custom_command(OUTPUT ${EXAMPLE_DISC}/sys/main.dol APPEND DEPENDS ${CMAKE_SOURCE_DIR}/tests/audio/dsp_adpcm.py)

corvath_test(logic_image LAYER corvath_core SOURCES ${CMAKE_SOURCE_DIR}/tests/core/logic_image_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/elf_writer.cpp)
corvath_test_uses_ppc(logic_image guest_scale guest_table guest_data_refs)
target_compile_definitions(test_logic_image PRIVATE PPC_LD_PATH="${PPC_LD}" PPC_OBJCOPY_PATH="${PPC_OBJCOPY}")

corvath_test(example_disc SOURCES disc_test.cpp ${CMAKE_SOURCE_DIR}/tests/core/elf_writer.cpp)
add_dependencies(test_example_disc example_disc)
target_compile_definitions(test_example_disc PRIVATE
  EXAMPLE_DISC_PATH="${EXAMPLE_DISC}" EXAMPLE_EXPECTED_LOGIC_PATH="${EXAMPLE_EXPECTED_LOGIC}")

corvath_fuzz_target(logic_image SOURCES ${CMAKE_SOURCE_DIR}/tests/core/logic_image_fuzz.cpp
  CORPUS ${EXAMPLE_DISC}/files/logic)
add_dependencies(fuzz_logic_image example_disc)
corvath_fuzz_target(dol_image SOURCES ${CMAKE_SOURCE_DIR}/tests/core/dol_image_fuzz.cpp
  CORPUS ${CMAKE_SOURCE_DIR}/tests/core/corpus/dol_image)
# Object specs are written as aggregates that leave the rarely used fields out.
target_compile_options(test_logic_image PRIVATE -Wno-missing-field-initializers)
target_compile_options(test_example_disc PRIVATE -Wno-missing-field-initializers)

# ostrevan-example: the runtime with the example guest; its disc is the `game`
# folder beside it, where the start-up harness looks.
# Its registration and indirect-dispatch tables come from its manifest, as a translation's do.
corvath_dispatch_tables(${TEST_BINARY_DIR}/example_guest_tables.cpp MANIFEST ${EXAMPLE_MANIFEST} TABLES 2)
# Each subsystem's part of the guest lives in a file of its own; its functions
# need rows in the manifest (make_disc.py) to be registered.
set(_example_guest_sources ${TEST_SOURCE_DIR}/example_guest.cpp ${TEST_SOURCE_DIR}/example_guest_disc.cpp
  ${TEST_SOURCE_DIR}/example_guest_card.cpp ${TEST_SOURCE_DIR}/example_guest_retrace.cpp
  ${TEST_SOURCE_DIR}/example_guest_os.cpp)
# The video demo (example_guest_video.cpp).
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_video.cpp)
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_audio.cpp)
# The AX demo (example_guest_ax.cpp).
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_ax.cpp)
# The NAND demo (example_guest_nand.cpp).
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_nand.cpp)
# The pad demo (input).
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_pad.cpp)
# The Wii Remote demo (example_guest_wii_remote.cpp); its test is in tests/input.
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_wii_remote.cpp)
# The GX stream demo (example_guest_gx_stream.cpp).
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_gx_stream.cpp)
# The I/O device demo (example_guest_ios.cpp).
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_ios.cpp)
# The netplay demo (example_guest_netplay.cpp), alone while a session is active.
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_netplay.cpp)
# The network demo (example_guest_net.cpp).
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_net.cpp)
# The GX bridge demo (example_guest_gx_bridge.cpp).
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_gx_bridge.cpp)
# The overlay demo (example_guest_overlay.cpp), only with EXAMPLE_OVERLAY_FRAMES.
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_overlay.cpp)
# The showcase (example_guest_showcase.cpp): the run with no EXAMPLE_* variable.
list(APPEND _example_guest_sources ${TEST_SOURCE_DIR}/example_guest_showcase.cpp)
add_executable(ostrevan-example ${CMAKE_SOURCE_DIR}/runtime/app/ostrevan_main.cpp ${_example_guest_sources}
  ${TEST_BINARY_DIR}/example_guest_tables.cpp)
set_target_properties(ostrevan-example PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${EXAMPLE_DIR})
corvath_link_runtime(ostrevan-example)
corvath_assets_beside(ostrevan-example)
add_dependencies(ostrevan-example example_disc)

corvath_test(example_boot SOURCES example_boot_test.cpp XVFB)
add_dependencies(test_example_boot ostrevan-example ostrevan)
target_compile_definitions(test_example_boot PRIVATE
  OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>" OSTREVAN_PATH="$<TARGET_FILE:ostrevan>"
  EXAMPLE_DISC_PATH="${EXAMPLE_DISC}")

corvath_test(example_guest_disc SOURCES disc_demo_test.cpp XVFB)
add_dependencies(test_example_guest_disc ostrevan-example)
target_compile_definitions(test_example_guest_disc PRIVATE
  OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>" EXAMPLE_DISC_PATH="${EXAMPLE_DISC}")

corvath_test(example_guest_os SOURCES example_os_test.cpp XVFB)
add_dependencies(test_example_guest_os ostrevan-example)
target_compile_definitions(test_example_guest_os PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>")

corvath_test(example_guest_memcard SOURCES card_demo_test.cpp XVFB)
add_dependencies(test_example_guest_memcard ostrevan-example)
target_compile_definitions(test_example_guest_memcard PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>")

corvath_test(example_guest_mods SOURCES mods_demo_test.cpp XVFB)
add_dependencies(test_example_guest_mods ostrevan-example)
target_compile_definitions(test_example_guest_mods PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>")

corvath_test(example_guest_determinism SOURCES determinism_demo_test.cpp XVFB)
add_dependencies(test_example_guest_determinism ostrevan-example)
target_compile_definitions(test_example_guest_determinism PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>")

# The video demo: retrace timing and paced frames on both clocks.
corvath_test(example_guest_video SOURCES example_video_test.cpp XVFB)
# Its frame rate is measured on frames really presented: it runs alone, not beside a loaded suite.
set_tests_properties(example_guest_video PROPERTIES RUN_SERIAL TRUE)
add_dependencies(test_example_guest_video ostrevan-example)
target_compile_definitions(test_example_guest_video PRIVATE
  OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>" EXAMPLE_DISC_PATH="${EXAMPLE_DISC}")
# The audio demo: PCM through audio DMA to SDL's drivers, checked in python3 and sox.
corvath_test(example_guest_audio SOURCES audio_demo_test.cpp XVFB)
# SDL's disk driver writes in real time: beside a loaded suite the capture was
# once not the whole stream, so the capture tests run alone.
set_tests_properties(example_guest_audio PROPERTIES RUN_SERIAL TRUE)
add_dependencies(test_example_guest_audio ostrevan-example)
target_compile_definitions(test_example_guest_audio PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>"
  AUDIO_CAPTURE_CHECK="${TEST_SOURCE_DIR}/audio_capture_check.py" DEBIAN_PYTHON3="/usr/bin/python3")
# The AX demo: voices from a disc file through ARAM and AX command lists, the
# capture checked in python3 (against a decoding of the disc file) and sox.
corvath_test(example_guest_ax SOURCES ax_demo_test.cpp XVFB)
set_tests_properties(example_guest_ax PROPERTIES RUN_SERIAL TRUE)
add_dependencies(test_example_guest_ax ostrevan-example)
target_compile_definitions(test_example_guest_ax PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>"
  EXAMPLE_DISC_PATH="${EXAMPLE_DISC}" AX_CAPTURE_CHECK="${TEST_SOURCE_DIR}/ax_capture_check.py"
  DEBIAN_PYTHON3="/usr/bin/python3")
# The NAND demo: a save written through the NAND replacements the guest binds,
# read back by the next run; the key and settings file checked by python3.
corvath_test(example_guest_nand SOURCES nand_demo_test.cpp XVFB)
add_dependencies(test_example_guest_nand ostrevan-example)
target_compile_definitions(test_example_guest_nand PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>"
  EXAMPLE_DISC_PATH="${EXAMPLE_DISC}")
# The network demo: sockets, a deferred look-up and TLS against python3 and
# openssl s_server peers on loopback.
corvath_test(example_guest_net SOURCES net_demo_test.cpp XVFB)
add_dependencies(test_example_guest_net ostrevan-example)
target_compile_definitions(test_example_guest_net PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>")
find_package(PkgConfig REQUIRED)
pkg_check_modules(XTEST_LIBS REQUIRED IMPORTED_TARGET xtst x11)
# The window under an X server without a window manager, driven through XTest.
corvath_test(example_guest_window SOURCES example_window_test.cpp LIBS PkgConfig::XTEST_LIBS XVFB)
add_dependencies(test_example_guest_window ostrevan-example)
target_compile_definitions(test_example_guest_window PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>")
# The pad demo: virtual gamepads through PADRead, decoded by the SDK's record under qemu-ppc.
corvath_ppc_program(pad_status_decoder SOURCES ${CMAKE_SOURCE_DIR}/tests/input/pad_status_decoder.c)
foreach(_pad_test example_guest_pad example_guest_bindings example_guest_scripted_input)
  if(_pad_test STREQUAL example_guest_pad)
    set(_filter ExampleGuestPad.*)
  elseif(_pad_test STREQUAL example_guest_scripted_input)
    set(_filter ExampleGuestScriptedInput.*)  # the same demo fed by the input script
  else()
    set(_filter ExampleGuestBindings.*)  # the same demo under Config.toml's binding expressions
  endif()
  corvath_test(${_pad_test} SOURCES pad_demo_test.cpp XVFB ARGS --gtest_filter=${_filter})
  add_dependencies(test_${_pad_test} ostrevan-example)
  corvath_test_uses_ppc(${_pad_test} pad_status_decoder)
  target_compile_definitions(test_${_pad_test} PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>")
endforeach()

corvath_test(example_guest_gx_stream SOURCES gx_stream_demo_test.cpp XVFB)
add_dependencies(test_example_guest_gx_stream ostrevan-example)
target_compile_definitions(test_example_guest_gx_stream PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>")
# The I/O device demo: IOS replacements bound by the guest, the stored
# certificate chain verified with openssl, a Yaz0 file of the disc decoded.
corvath_test(example_guest_ios SOURCES ios_demo_test.cpp XVFB)
add_dependencies(test_example_guest_ios ostrevan-example)
target_compile_definitions(test_example_guest_ios PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>"
  EXAMPLE_DISC_PATH="${EXAMPLE_DISC}")
# The GX bridge demo: texture objects, display-list calls, immediate mode and
# the bounding box, the camera hooks and the module allocator, end to end.
corvath_test(example_guest_gx_bridge SOURCES gx_bridge_demo_test.cpp XVFB)
add_dependencies(test_example_guest_gx_bridge ostrevan-example)
target_compile_definitions(test_example_guest_gx_bridge PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>"
  SCALE_OBJECT_PATH="${_scale}" PPC_READELF="${PPC_READELF}")
# The showcase, the run with no test driver's variable: its window grabbed,
# XTest keys and a virtual gamepad, its notes captured by SDL's disk driver.
corvath_test(example_guest_showcase SOURCES showcase_test.cpp LIBS PkgConfig::XTEST_LIBS XVFB)
# SDL's disk driver writes in real time: it runs alone, as the other capture tests do.
set_tests_properties(example_guest_showcase PROPERTIES RUN_SERIAL TRUE)
add_dependencies(test_example_guest_showcase ostrevan-example)
target_compile_definitions(test_example_guest_showcase PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>"
  EXAMPLE_DISC_PATH="${EXAMPLE_DISC}" SHOWCASE_CAPTURE_CHECK="${TEST_SOURCE_DIR}/showcase_capture_check.py"
  DEBIAN_PYTHON3="/usr/bin/python3")
# scripts/run without a display: from a copy of scripts/ over this build folder.
corvath_test(run_script_no_display SOURCES run_script_test.cpp)
add_dependencies(test_run_script_no_display ostrevan-example)
target_compile_definitions(test_run_script_no_display PRIVATE CORVATH_SOURCE="${CMAKE_SOURCE_DIR}"
  CORVATH_BUILD="${CMAKE_BINARY_DIR}")
