# The client commands end to end through `nurelo --stdio`, in a private world
# (tests/support/test-session.sh) with the reference relay and the stand-in client.
set(HEADLESS_DIR ${CMAKE_CURRENT_LIST_DIR})
add_executable(headless_tests ${HEADLESS_DIR}/commands_test.cpp ${HEADLESS_DIR}/events_test.cpp)
target_link_libraries(headless_tests PRIVATE stdio_world tandrel_backend GTest::gtest_main)
add_test(NAME headless_client_commands
  COMMAND ${TEST_SESSION} $<TARGET_FILE:headless_tests>)
set_tests_properties(headless_client_commands PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" LABELS headless)

# The headless guide's examples, run for real, still answer as documented.
add_test(NAME headless_examples COMMAND python3 ${HEADLESS_DIR}/examples_check.py
  ${PROJECT_SOURCE_DIR}/scripts/headless-examples.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}/docs/headless.md)
set_tests_properties(headless_examples PROPERTIES TIMEOUT 600 LABELS headless)
