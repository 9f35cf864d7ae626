# Relative sources are taken from TEST_SOURCE_DIR, the folder of the including .cmake file.
function(_corvath_test_sources out)
  set(srcs "")
  foreach(s ${ARGN})
    if(IS_ABSOLUTE ${s})
      list(APPEND srcs ${s})
    else()
      list(APPEND srcs ${TEST_SOURCE_DIR}/${s})
    endif()
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# corvath_test(<name> SOURCES <files>... [LAYER <subsystem>] [LIBS <targets>...] [ENV <VAR=value>...]
#              [LABELS <labels>...] [NO_GTEST_MAIN] [XVFB] [TIMEOUT <s>] [ARGS <args>...])
# Builds the executable test_<name> (GoogleTest, linked with every subsystem as
# needed, with the hooks the shell installs at start-up, and weak stand-ins of
# the guest program, the runtime's data files beside it) and registers one ctest test named <name>. LAYER links
# only that subsystem and the ones below it, with no hooks and no stand-ins:
# the test of a lower layer. Relative SOURCES are taken
# from TEST_SOURCE_DIR, the folder of the including .cmake file. XVFB runs the
# test under an X server of its own (tests/support/with_xvfb.sh sets DISPLAY).
function(corvath_test name)
  cmake_parse_arguments(T "NO_GTEST_MAIN;XVFB" "TIMEOUT;LAYER" "SOURCES;LIBS;ENV;LABELS;ARGS" ${ARGN})
  _corvath_test_sources(srcs ${T_SOURCES})
  if(T_LAYER)
    add_executable(test_${name} ${srcs})
  else()
    add_executable(test_${name} ${srcs} $<TARGET_OBJECTS:corvath_default_guest>)
  endif()
  set_target_properties(test_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TEST_BINARY_DIR})
  corvath_assets_beside(test_${name})
  target_link_libraries(test_${name} PRIVATE corvath_test_support ${T_LIBS})
  if(T_NO_GTEST_MAIN)
    target_link_libraries(test_${name} PRIVATE GTest::gtest)
  else()
    target_link_libraries(test_${name} PRIVATE GTest::gtest_main GTest::gmock)
  endif()
  if(T_LAYER)
    corvath_link_layer(test_${name} ${T_LAYER})
  else()
    corvath_link_all(test_${name})
  endif()
  # EXAMPLE_TESTS=1 keeps ostrevan-example on its test drivers' run, not the showcase.
  # Each test gets a home of its own, so nothing lands in the developer's; it
  # starts empty on every run, so crash artifacts and saves neither pile up nor leak in.
  set(home ${TEST_BINARY_DIR}/home/${name})
  set(wrap "")
  if(T_XVFB)
    set(wrap ${CMAKE_SOURCE_DIR}/tests/support/with_xvfb.sh)
  endif()
  add_test(NAME ${name} COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && shift && exec \"$@\"" sh
    ${home} ${wrap} $<TARGET_FILE:test_${name}> ${T_ARGS} WORKING_DIRECTORY ${TEST_BINARY_DIR})
  set(env "CORVATH_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "CORVATH_BINARY_DIR=${CMAKE_BINARY_DIR}" "RUNTIME_NO_POPUP=1"
    "HOME=${home}" "XDG_CONFIG_HOME=${home}/.config" "XDG_DATA_HOME=${home}/.local/share"
    "XDG_CACHE_HOME=${home}/.cache" "EXAMPLE_TESTS=1" ${T_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  if(T_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_XVFB)
    set_property(TEST ${name} APPEND PROPERTY LABELS xvfb)
  endif()
endfunction()

# corvath_test_uses_ppc(<test> <ppc-name>...): the test needs these PowerPC
# programs or objects; each path reaches the test as a compile definition
# PPC_<NAME>_PATH (upper case) and the build orders them first.
function(corvath_test_uses_ppc test)
  foreach(p ${ARGN})
    get_target_property(path ppc_${p} PPC_PATH)
    string(TOUPPER ${p} up)
    string(MAKE_C_IDENTIFIER ${up} up)
    target_compile_definitions(test_${test} PRIVATE PPC_${up}_PATH="${path}")
    add_dependencies(test_${test} ppc_${p})
  endforeach()
  target_compile_definitions(test_${test} PRIVATE QEMU_PPC_PATH="${QEMU_PPC}")
endfunction()

# corvath_fuzz_target(<name> SOURCES <files>... [CORPUS <dir>])
# The source defines LLVMFuzzerTestOneInput. In the normal build it becomes
# fuzz_<name>, a replay program, and the ctest test fuzz_<name>_corpus runs it
# over the seed corpus. With CORVATH_FUZZ (clang, configured by scripts/fuzz
# with the sanitizers) it is a libFuzzer target. Either way it runs in a home
# folder of its own (tests/support/private_home.cpp), and the corpus test fails
# when the replay leaves anything in the HOME or TMPDIR it was given.
function(corvath_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES" ${ARGN})
  _corvath_test_sources(srcs ${F_SOURCES})
  set(corpus "")
  if(F_CORPUS)
    if(IS_ABSOLUTE ${F_CORPUS})
      set(corpus ${F_CORPUS})
    else()
      set(corpus ${TEST_SOURCE_DIR}/${F_CORPUS})
    endif()
  endif()
  if(CORVATH_FUZZ)
    add_executable(fuzz_${name} ${srcs} ${CMAKE_SOURCE_DIR}/tests/support/private_home.cpp
      $<TARGET_OBJECTS:corvath_default_guest>)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    corvath_link_all(fuzz_${name})
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
      FUZZ_CORPUS "${corpus}")
    corvath_assets_beside(fuzz_${name})
    add_dependencies(fuzz_all fuzz_${name})
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt "fuzz_${name} ${corpus}\n")
  else()
    add_executable(fuzz_${name} ${srcs} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay.cpp
      ${CMAKE_SOURCE_DIR}/tests/support/private_home.cpp $<TARGET_OBJECTS:corvath_default_guest>)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TEST_BINARY_DIR})
    corvath_assets_beside(fuzz_${name})
    corvath_link_all(fuzz_${name})
    add_test(NAME fuzz_${name}_corpus COMMAND ${CMAKE_SOURCE_DIR}/tests/support/leaves_home_empty.sh
      ${TEST_BINARY_DIR}/home/fuzz_${name} $<TARGET_FILE:fuzz_${name}> ${corpus})
    set_tests_properties(fuzz_${name}_corpus PROPERTIES ENVIRONMENT "RUNTIME_NO_POPUP=1" TIMEOUT 300)
  endif()
endfunction()

# corvath_gather_pipe_tap(<test>): the test's gather-pipe stores collect in
# arrival order (tests/core/gather_pipe_tap.h) instead of being decoded.
function(corvath_gather_pipe_tap test)
  target_sources(test_${test} PRIVATE ${CMAKE_SOURCE_DIR}/tests/core/gather_pipe_tap.cpp)
  foreach(f Write8 Write16 Write32 WriteFloat WriteBurst)
    target_link_options(test_${test} PRIVATE "LINKER:--wrap=GX_HLE_FIFO_${f}")
  endforeach()
endfunction()
