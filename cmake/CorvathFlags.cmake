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
find_package(Threads REQUIRED)

# The sanitizer lane: every project target with AddressSanitizer and
# UndefinedBehaviorSanitizer, stopping at the first report.
option(CORVATH_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
set(CORVATH_SANITIZE_FLAGS "-fsanitize=address,undefined -fno-sanitize-recover=all" CACHE STRING
  "Compile and link flags of the sanitizer build")
if(CORVATH_SANITIZE)
  separate_arguments(_sanitize UNIX_COMMAND "${CORVATH_SANITIZE_FLAGS}")
  add_compile_options(${_sanitize})
  add_link_options(${_sanitize})
  # Line tables only: reports still name file and line, at a fraction of the
  # compile time and disk of full debug information.
  add_compile_options(-g1)
  # GCC describes every instrumented global, each string literal of every
  # header template included, once per object: 40 MB of descriptors and 40 MB
  # of relocations in each test program, 25 GB for the suite. Globals go
  # uninstrumented; -fsanitize=bounds still checks indexing into global arrays.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(--param=asan-globals=0)
  endif()
  # Every program carries its sanitizer options (a static library member would not be pulled in).
  add_library(corvath_sanitizer_options OBJECT ${CMAKE_SOURCE_DIR}/cmake/sanitizer_options.cpp)
  target_link_libraries(corvath_flags INTERFACE
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:$<TARGET_OBJECTS:corvath_sanitizer_options>>")
endif()

# Where guest memory lives on the host: translated code is compiled against it.
# AddressSanitizer's high shadow covers the console's usual base, so the
# sanitized builds move it above the shadow and below ASan's allocator.
if(CORVATH_SANITIZE)
  set(_guest_base 0x200000000000)
else()
  set(_guest_base 0x100000000000)
endif()
set(CORVATH_GUEST_BASE ${_guest_base} CACHE STRING "Host address of guest address 0")
# A header rather than a definition: only what includes it rebuilds when it changes.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/include/corvath/guest_base.h CONTENT
  "#pragma once\n#define CORVATH_GUEST_BASE ${CORVATH_GUEST_BASE}ull\n")

# Each test links the whole runtime with its debug information; compressed, a
# build takes a third of the disk (gdb and addr2line read it as it is). The
# sanitizers' symbolizers (llvm-symbolizer 14, GCC's libbacktrace) read only zlib.
if(CORVATH_SANITIZE)
  target_link_options(corvath_flags INTERFACE LINKER:--compress-debug-sections=zlib)
else()
  target_link_options(corvath_flags INTERFACE LINKER:--compress-debug-sections=zstd)
endif()

# Files that must run on any x86-64 (the processor check) use this instead.
set(CORVATH_BASELINE_FLAGS -march=x86-64 -mtune=generic)

# libFuzzer's coverage; scripts/fuzz configures it together with CORVATH_SANITIZE.
if(CORVATH_FUZZ)
  target_compile_options(corvath_flags INTERFACE -fsanitize=fuzzer-no-link)
  target_compile_definitions(corvath_flags INTERFACE CORVATH_FUZZING=1)
endif()
