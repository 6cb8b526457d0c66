# The client commands end to end through `nurelo --stdio`, in a private world
# (scripts/test-session.sh) with the reference relay and the stand-in client.
set(HEADLESS_DIR ${CMAKE_CURRENT_LIST_DIR})
add_executable(headless_tests
  ${HEADLESS_DIR}/commands_test.cpp
  ${HEADLESS_DIR}/../faults/stdio_child.cpp
  ${HEADLESS_DIR}/../faults/world.cpp
)
target_include_directories(headless_tests PRIVATE ${HEADLESS_DIR}/..)
target_link_libraries(headless_tests PRIVATE relay_fixture tandrel_core GTest::gtest_main)
target_compile_definitions(headless_tests PRIVATE
  NURELO_BIN="$<TARGET_FILE:nurelo>"
  FAKE_CLIENT_BIN="$<TARGET_FILE:fake-client>"
  FAKE_CLIENT_INSTALL="${PROJECT_SOURCE_DIR}/tools/fake-client/install.sh")
add_dependencies(headless_tests nurelo fake-client)
add_test(NAME headless_client_commands
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-session.sh $<TARGET_FILE:headless_tests>)
set_tests_properties(headless_client_commands PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
