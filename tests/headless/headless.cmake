# The client commands end to end through `nurelo --stdio`, in a private world
# (tests/support/test-session.sh) with the reference relay and the stand-in client.
set(HEADLESS_DIR ${CMAKE_CURRENT_LIST_DIR})
add_executable(headless_tests ${HEADLESS_DIR}/commands_test.cpp ${HEADLESS_DIR}/check_connection_test.cpp
  ${HEADLESS_DIR}/events_test.cpp)
target_link_libraries(headless_tests PRIVATE stdio_world tandrel_backend GTest::gtest_main)
add_test(NAME headless_client_commands
  COMMAND ${TEST_SESSION} $<TARGET_FILE:headless_tests> --gtest_filter=HeadlessCommands.*)
set_tests_properties(headless_client_commands PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" LABELS headless)
# check_connection against the reference relay: each client's request, each answer, the bounds.
add_test(NAME headless_check_connection
  COMMAND ${TEST_SESSION} $<TARGET_FILE:headless_tests> --gtest_filter=CheckConnection.*)
set_tests_properties(headless_check_connection PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" LABELS headless)
# The refresh's events through `nurelo --stdio --events`.
add_test(NAME headless_events
  COMMAND ${TEST_SESSION} $<TARGET_FILE:headless_tests> --gtest_filter=HeadlessEvents.*)
set_tests_properties(headless_events PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" LABELS headless)

# The headless guide's examples, run for real, still answer as documented.
add_test(NAME headless_examples COMMAND python3 ${HEADLESS_DIR}/examples_check.py
  ${HEADLESS_DIR}/examples.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}/docs/headless.md)
set_tests_properties(headless_examples PROPERTIES TIMEOUT 600 LABELS headless)
