# Discord presence: the client against a peer that plays the Discord client,
# and ostrevan-example's start-up presence.
corvath_test(presence_ipc SOURCES presence_ipc_test.cpp TIMEOUT 120)
corvath_fuzz_target(presence_reply SOURCES presence_reply_fuzz.cpp CORPUS fuzz/presence_reply)

corvath_test(example_guest_presence SOURCES example_presence_test.cpp XVFB)
add_dependencies(test_example_guest_presence ostrevan-example)
target_compile_definitions(test_example_guest_presence PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>")
