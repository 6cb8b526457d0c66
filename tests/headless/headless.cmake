# The client commands end to end through `nurelo --stdio`, in a private world
# (scripts/test-session.sh) with the reference relay and the stand-in client.
set(HEADLESS_DIR ${CMAKE_CURRENT_LIST_DIR})
add_executable(headless_tests ${HEADLESS_DIR}/commands_test.cpp)
target_link_libraries(headless_tests PRIVATE stdio_world tandrel_backend GTest::gtest_main)
add_test(NAME headless_client_commands
  COMMAND ${TEST_SESSION} $<TARGET_FILE:headless_tests>)
set_tests_properties(headless_client_commands PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" LABELS headless)
