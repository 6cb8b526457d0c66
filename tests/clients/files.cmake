# Client file changes: atomic replacement, the Codex and Claude Code files,
# the login reset, and the commands that drive them.
add_executable(clients_files_tests
  clients/files_test.cpp
  clients/codex_files_test.cpp
  clients/claude_settings_test.cpp
  clients/claude_restore_test.cpp
  clients/commands_test.cpp
  clients/codex_cli_test.cpp
  clients/claude_cli_test.cpp
  clients/client_config_test.cpp
  clients/toml_nesting_test.cpp
  clients/codex_files_bounds_test.cpp
)
# relay_fixture (tests/relay/http.cmake): the reference relay in-process.
target_link_libraries(clients_files_tests PRIVATE tandrel_core relay_fixture GTest::gtest_main)
target_link_libraries(clients_files_tests PRIVATE tandrel_test_support)
# The real Codex command-line client, when `make test` could install it.
target_compile_definitions(clients_files_tests PRIVATE
  CODEX_CLI="${PROJECT_SOURCE_DIR}/tests/codex-cli/node_modules/.bin/codex"
  CLAUDE_CLI="${PROJECT_SOURCE_DIR}/tests/claude-cli/node_modules/.bin/claude")
gtest_discover_tests(clients_files_tests PROPERTIES LABELS clients)
