# Project-wide compile flags. The guest's float semantics forbid contraction and fast-math.
add_library(corvath_flags INTERFACE)
target_compile_options(corvath_flags INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  -march=x86-64-v3 -ffp-contract=off -fno-fast-math -fno-omit-frame-pointer)
target_include_directories(corvath_flags INTERFACE
  ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/halden/include ${CMAKE_BINARY_DIR}/include)
target_compile_definitions(corvath_flags INTERFACE
  CORVATH_VERSION="${PROJECT_VERSION}")
target_link_libraries(corvath_flags INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
# Each test links the whole runtime with its debug information; compressed, a
# build takes a third of the disk (gdb and addr2line read it as it is).
target_link_options(corvath_flags INTERFACE LINKER:--compress-debug-sections=zstd)
find_package(Threads REQUIRED)

# Files that must run on any x86-64 (the processor check) use this instead.
set(CORVATH_BASELINE_FLAGS -march=x86-64 -mtune=generic)

option(CORVATH_FUZZ_ASAN "In the fuzz build, sanitize addresses" ON)
if(CORVATH_FUZZ)
  target_compile_options(corvath_flags INTERFACE -fsanitize=fuzzer-no-link -g)
  target_compile_definitions(corvath_flags INTERFACE CORVATH_FUZZING=1)
  if(CORVATH_FUZZ_ASAN)
    target_compile_options(corvath_flags INTERFACE -fsanitize=address)
    target_link_options(corvath_flags INTERFACE -fsanitize=address)
  endif()
endif()
