# The PowerPC cross toolchain and qemu-ppc serve as oracles for the tests.
find_program(PPC_CC powerpc-linux-gnu-gcc)
find_program(PPC_AS powerpc-linux-gnu-as)
find_program(PPC_LD powerpc-linux-gnu-ld)
find_program(PPC_OBJCOPY powerpc-linux-gnu-objcopy)
find_program(PPC_READELF powerpc-linux-gnu-readelf)
find_program(QEMU_PPC qemu-ppc)
if(NOT PPC_CC OR NOT QEMU_PPC)
  message(WARNING "PowerPC oracle tools missing (powerpc-linux-gnu-gcc, qemu-ppc): run scripts/setup")
endif()

# corvath_ppc_program(<name> SOURCES <files>... [CFLAGS <flags>...])
# A static big-endian PowerPC Linux program, built at ${CMAKE_CURRENT_BINARY_DIR}/<name>.
# Creates target ppc_<name>; the path is in the target property PPC_PATH.
function(corvath_ppc_program name)
  cmake_parse_arguments(P "" "" "SOURCES;CFLAGS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(srcs "")
  foreach(s ${P_SOURCES})
    get_filename_component(a ${s} ABSOLUTE)
    list(APPEND srcs ${a})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${PPC_CC} -O2 -static -o ${out} ${P_CFLAGS} ${srcs} -lm
    DEPENDS ${srcs} VERBATIM COMMENT "PowerPC program ${name}")
  add_custom_target(ppc_${name} ALL DEPENDS ${out})
  set_target_properties(ppc_${name} PROPERTIES PPC_PATH ${out})
endfunction()

# corvath_ppc_object(<name> SOURCE <file> [CFLAGS <flags>...])
# One big-endian PowerPC relocatable object at ${CMAKE_CURRENT_BINARY_DIR}/<name>.o.
function(corvath_ppc_object name)
  cmake_parse_arguments(P "" "SOURCE" "CFLAGS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.o)
  get_filename_component(a ${P_SOURCE} ABSOLUTE)
  add_custom_command(OUTPUT ${out}
    COMMAND ${PPC_CC} -c -o ${out} ${P_CFLAGS} ${a}
    DEPENDS ${a} VERBATIM COMMENT "PowerPC object ${name}.o")
  add_custom_target(ppc_${name} ALL DEPENDS ${out})
  set_target_properties(ppc_${name} PROPERTIES PPC_PATH ${out})
endfunction()
