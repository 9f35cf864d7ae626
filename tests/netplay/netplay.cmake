# Disc art of the netplay screens: textures, fonts, layouts and their drawing,
# over a disc folder that disc_art.py writes at build time; world-map taps.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(DISC_ART_ROOT ${TEST_BINARY_DIR}/disc_art)
set(DISC_ART_CORPUS ${TEST_BINARY_DIR}/disc_art_corpus)
set(DISC_ART_CMPR ${TEST_BINARY_DIR}/cmpr_vectors.bin)
set(DISC_ART_UTF ${TEST_BINARY_DIR}/utf_vectors.bin)
add_custom_command(
  OUTPUT ${TEST_BINARY_DIR}/disc_art.stamp ${DISC_ART_CMPR} ${DISC_ART_UTF}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${DISC_ART_ROOT} ${DISC_ART_CORPUS}
  COMMAND ${Python3_EXECUTABLE} ${TEST_SOURCE_DIR}/disc_art.py --disc ${DISC_ART_ROOT}
    --corpus ${DISC_ART_CORPUS} --cmpr ${DISC_ART_CMPR} --utf ${DISC_ART_UTF} --stamp ${TEST_BINARY_DIR}/disc_art.stamp
  DEPENDS ${TEST_SOURCE_DIR}/disc_art.py
  COMMENT "Disc art fixtures" VERBATIM)
add_custom_target(disc_art_fixtures ALL DEPENDS ${TEST_BINARY_DIR}/disc_art.stamp)

foreach(t disc_art_textures disc_art_fonts disc_art_layouts)
  corvath_test(${t} SOURCES ${t}_test.cpp)
  add_dependencies(test_${t} disc_art_fixtures)
  target_compile_definitions(test_${t} PRIVATE DISC_ART_ROOT="${DISC_ART_ROOT}"
    DISC_ART_CMPR="${DISC_ART_CMPR}" DISC_ART_UTF="${DISC_ART_UTF}" DISC_ART_PY="${TEST_SOURCE_DIR}/disc_art.py")
endforeach()
corvath_test(world_map_nav SOURCES world_map_nav_test.cpp)

foreach(f disc_layout disc_font disc_texture)
  corvath_fuzz_target(${f} SOURCES fuzz_${f}.cpp CORPUS ${DISC_ART_CORPUS}/${f})
  if(TARGET fuzz_${f})
    add_dependencies(fuzz_${f} disc_art_fixtures)
  endif()
endforeach()

# The lockstep session over an in-process lossy network.
corvath_test(netplay_session_lockstep SOURCES netplay_session_lockstep_test.cpp LIBS dep::xxhash)

# Two ostrevan-example processes in one session through tests/netplay/udp_relay.py.
corvath_test(example_guest_netplay SOURCES netplay_demo_test.cpp XVFB TIMEOUT 240)
add_dependencies(test_example_guest_netplay ostrevan-example)
target_compile_definitions(test_example_guest_netplay PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>"
  UDP_RELAY_PY="${TEST_SOURCE_DIR}/udp_relay.py")

# The session datagram against tests/netplay/kxpn.py.
corvath_test(session_datagram SOURCES session_datagram_test.cpp)
target_compile_definitions(test_session_datagram PRIVATE KXPN_CASES_PY="${TEST_SOURCE_DIR}/kxpn_cases.py")
corvath_test(netplay_transport SOURCES netplay_transport_test.cpp)
# The hand-over by restart; the binary doubles as the harness it restarts.
corvath_test(netplay_handover SOURCES netplay_handover_test.cpp NO_GTEST_MAIN)

corvath_fuzz_target(netplay_datagram SOURCES fuzz_netplay_datagram.cpp CORPUS corpus/netplay_datagram)
corvath_fuzz_target(netplay_settings SOURCES fuzz_netplay_settings.cpp CORPUS corpus/netplay_settings)

# The same art drawn into a real window on OpenGL ES and read back from the X server.
corvath_test(disc_art_xvfb SOURCES disc_art_xvfb_test.cpp XVFB TIMEOUT 120)
add_dependencies(test_disc_art_xvfb disc_art_fixtures)
target_compile_definitions(test_disc_art_xvfb PRIVATE DISC_ART_ROOT="${DISC_ART_ROOT}"
  DISC_ART_XVFB_POINTS_PY="${TEST_SOURCE_DIR}/disc_art_xvfb_points.py")

# A runtime without screens or disc for the lobby's end-to-end runs.
add_executable(netplay_harness ${TEST_SOURCE_DIR}/netplay_harness.cpp $<TARGET_OBJECTS:corvath_default_guest>)
set_target_properties(netplay_harness PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TEST_BINARY_DIR})
target_link_libraries(netplay_harness PRIVATE corvath_test_support dep::xxhash)
corvath_link_all(netplay_harness)
corvath_assets_beside(netplay_harness)

# Two harnesses in two network namespaces meet, hand over and play (root only).
corvath_test(netplay_lobby_launch SOURCES netplay_lobby_launch_test.cpp TIMEOUT 180)
add_dependencies(test_netplay_lobby_launch netplay_harness)
target_compile_definitions(test_netplay_lobby_launch PRIVATE NETPLAY_HARNESS_PATH="$<TARGET_FILE:netplay_harness>")

# The lobby against tests/netplay/kxpl.py, in a network namespace it makes.
corvath_test(netplay_lobby_peers SOURCES netplay_lobby_peers_test.cpp NO_GTEST_MAIN LIBS dep::xxhash)
target_compile_definitions(test_netplay_lobby_peers PRIVATE KXPL_PY="${TEST_SOURCE_DIR}/kxpl.py")
# hosts.txt, fake Tailscale clients, and the Tailscale-only mode in namespaces.
corvath_test(netplay_known_devices SOURCES netplay_known_devices_test.cpp NO_GTEST_MAIN TIMEOUT 120)
target_compile_definitions(test_netplay_known_devices PRIVATE KXPL_PY="${TEST_SOURCE_DIR}/kxpl.py")
foreach(f lobby_packet tailscale_status hosts_file)
  corvath_fuzz_target(${f} SOURCES fuzz_${f}.cpp CORPUS corpus/${f})
endforeach()

# The netplay screens in a headless Dear ImGui; the session's overlays over a
# process-wide session on loopback.
corvath_test(netplay_screens SOURCES netplay_screens_test.cpp)
add_dependencies(test_netplay_screens disc_art_fixtures)
target_compile_definitions(test_netplay_screens PRIVATE DISC_ART_ROOT="${DISC_ART_ROOT}")
corvath_test(netplay_session_overlay SOURCES netplay_session_overlay_test.cpp LIBS dep::xxhash)
corvath_test(netplay_live_panes SOURCES netplay_live_panes_test.cpp)
