# Audio: the coefficient file on its own, checked in python3 from the committed
# bytes and its generator.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME audio_dsp_coef
  COMMAND ${Python3_EXECUTABLE} ${TEST_SOURCE_DIR}/dsp_coef_check.py ${CORVATH_DSP_COEF}
    ${CMAKE_SOURCE_DIR}/tools/make_dsp_coef.py)
set_tests_properties(audio_dsp_coef PROPERTIES TIMEOUT 120)

# The SDK's DSP task and ARQ request records as the PowerPC compiler lays them
# out: the bytes of their initialised data, for the tests to compare with.
corvath_ppc_object(audio_records SOURCE ${TEST_SOURCE_DIR}/ppc_audio_records.c CFLAGS -O2)
get_target_property(_audio_records_obj ppc_audio_records PPC_PATH)
set(AUDIO_RECORDS_IMAGE ${TEST_BINARY_DIR}/audio_records.bin)
add_custom_command(OUTPUT ${AUDIO_RECORDS_IMAGE}
  COMMAND ${PPC_OBJCOPY} -O binary -j .data ${_audio_records_obj} ${AUDIO_RECORDS_IMAGE}
  DEPENDS ppc_audio_records ${_audio_records_obj} VERBATIM COMMENT "Audio record images")
add_custom_target(audio_records_image DEPENDS ${AUDIO_RECORDS_IMAGE})

corvath_test(audio_dsp SOURCES ax_dsp_test.cpp)
add_dependencies(test_audio_dsp audio_records_image)
target_compile_definitions(test_audio_dsp PRIVATE PPC_AUDIO_RECORDS_IMAGE="${AUDIO_RECORDS_IMAGE}")

corvath_test(audio_pacing SOURCES audio_pacing_test.cpp ENV SDL_AUDIODRIVER=dummy)

corvath_test(audio_output SOURCES audio_output_test.cpp)
# Records each open attempt of the output.
target_link_options(test_audio_output PRIVATE -Wl,--wrap=_ZN9HostAudio13InitSubsystemEv)

corvath_test(audio_memory SOURCES audio_memory_test.cpp)
add_dependencies(test_audio_memory audio_records_image)
target_compile_definitions(test_audio_memory PRIVATE PPC_AUDIO_RECORDS_IMAGE="${AUDIO_RECORDS_IMAGE}")
target_link_options(test_audio_memory PRIVATE -Wl,--wrap=_Z24GxNotifyGuestRamDmaWritejj)

# AX voice and sample blocks as the PowerPC compiler lays them out (both voice layouts).
corvath_ppc_object(ax_blocks SOURCE ${TEST_SOURCE_DIR}/ppc_ax_blocks.c CFLAGS -O2)
get_target_property(_ax_blocks_obj ppc_ax_blocks PPC_PATH)
set(AX_BLOCKS_IMAGE ${TEST_BINARY_DIR}/ax_blocks.bin)
add_custom_command(OUTPUT ${AX_BLOCKS_IMAGE}
  COMMAND ${PPC_OBJCOPY} -O binary -j .data ${_ax_blocks_obj} ${AX_BLOCKS_IMAGE}
  DEPENDS ppc_ax_blocks ${_ax_blocks_obj} VERBATIM COMMENT "AX block images")
add_custom_target(ax_blocks_image DEPENDS ${AX_BLOCKS_IMAGE})

corvath_test(audio_ax_command_list SOURCES ax_command_list_test.cpp ax_voice_test.cpp)
add_dependencies(test_audio_ax_command_list ax_blocks_image)
target_compile_definitions(test_audio_ax_command_list PRIVATE PPC_AX_BLOCKS_IMAGE="${AX_BLOCKS_IMAGE}")

# DSP-ADPCM fixtures from the python3 encoder, with the public format's decoding of each.
set(ADPCM_FIXTURES ${TEST_BINARY_DIR}/adpcm_fixtures.bin)
add_custom_command(OUTPUT ${ADPCM_FIXTURES}
  COMMAND ${Python3_EXECUTABLE} ${TEST_SOURCE_DIR}/dsp_adpcm.py --fixtures ${ADPCM_FIXTURES}
  DEPENDS ${TEST_SOURCE_DIR}/dsp_adpcm.py VERBATIM COMMENT "DSP-ADPCM fixtures")
add_custom_target(adpcm_fixtures DEPENDS ${ADPCM_FIXTURES})
corvath_test(audio_ax_accelerator SOURCES ax_accelerator_test.cpp)
add_dependencies(test_audio_ax_accelerator adpcm_fixtures)
target_compile_definitions(test_audio_ax_accelerator PRIVATE ADPCM_FIXTURES="${ADPCM_FIXTURES}")

corvath_test(audio_axfx_reverb SOURCES axfx_reverb_test.cpp)

# The media-session monitor against a fake MPRIS player on a private session bus.
corvath_test(audio_music_attenuation SOURCES music_attenuation_test.cpp)
target_compile_definitions(test_audio_music_attenuation PRIVATE DEBIAN_PYTHON3="/usr/bin/python3"
  FAKE_MPRIS_PLAYER="${TEST_SOURCE_DIR}/fake_mpris_player.py")

# The interpreter over arbitrary lists, voices and ARAM; its own copy of the
# interpreter is built to abort on signed overflow.
corvath_fuzz_target(ax_command_list SOURCES ax_command_list_fuzz.cpp ${CMAKE_SOURCE_DIR}/runtime/audio/ax_command_list.cpp
  ${CMAKE_SOURCE_DIR}/runtime/audio/ax_voice.cpp CORPUS fuzz/ax_command_list)
if(TARGET fuzz_ax_command_list)
  target_compile_options(fuzz_ax_command_list PRIVATE -fsanitize=signed-integer-overflow
    -fno-sanitize-recover=signed-integer-overflow)
  target_link_options(fuzz_ax_command_list PRIVATE -fsanitize=signed-integer-overflow)
endif()
