# Developer diagnostics of the host shell: the guest profiler, determinism
# hashing and the map sweep.
corvath_test(app_guest_profiler LAYER corvath_app SOURCES guest_profiler_test.cpp)
corvath_test(determinism_hash_repeatable SOURCES determinism_hash_test.cpp)
corvath_test(app_map_sweep SOURCES map_sweep_test.cpp)
