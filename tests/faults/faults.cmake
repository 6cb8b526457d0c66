# Faults under load, through the real program's headless mode (nurelo
# --stdio) against the reference relay: overlapping file replacements,
# special files and a lock held elsewhere, a
# misbehaving relay, a locked or missing keyring. Each entry runs in a
# private world of its own (tests/support/test-session.sh), since the keyring tests
# lock or lack the keyring and the program talks to the session's.
set(FAULTS_DIR ${CMAKE_CURRENT_LIST_DIR})

# The program as a child and its private world; tests/headless uses them too.
add_library(stdio_world STATIC ${FAULTS_DIR}/stdio_child.cpp ${FAULTS_DIR}/world.cpp)
target_include_directories(stdio_world PUBLIC ${FAULTS_DIR}/..)
target_link_libraries(stdio_world PUBLIC relay_fixture tandrel_core GTest::gtest)
target_link_libraries(stdio_world PUBLIC tandrel_test_support)
target_compile_definitions(stdio_world PUBLIC
  NURELO_BIN="$<TARGET_FILE:nurelo>"
  FAKE_CLIENT_BIN="$<TARGET_FILE:fake-client>"
  FAKE_CLIENT_INSTALL="${PROJECT_SOURCE_DIR}/tools/fake-client/install.sh")
add_dependencies(stdio_world nurelo fake-client)

add_executable(faults_tests
  ${FAULTS_DIR}/concurrent_files_test.cpp
  ${FAULTS_DIR}/client_files_test.cpp
  ${FAULTS_DIR}/relay_faults_test.cpp
  ${FAULTS_DIR}/keyring_faults_test.cpp
  ${FAULTS_DIR}/stdio_lines_test.cpp
  ${FAULTS_DIR}/deep_files_test.cpp
  ${FAULTS_DIR}/planted_items_test.cpp
  ${FAULTS_DIR}/linked_files_test.cpp
  ${FAULTS_DIR}/interrupted_change_test.cpp
)
target_link_libraries(faults_tests PRIVATE stdio_world GTest::gtest_main)
# Items planted in the keyring as another program of the user could.
target_link_libraries(faults_tests PRIVATE tandrel_backend PkgConfig::SECRET PkgConfig::GIO)

foreach(entry IN ITEMS
    "concurrent_replacement||ConcurrentReplacement.*"
    "client_files||ClientFiles.*"
    "relay||RelayFaults.*"
    "stdio_lines||HeadlessLines.*"
    "deep_files||DeepFiles.*"
    "planted_items||PlantedItems.*"
    "linked_files||LinkedFiles.*"
    "interrupted_change||InterruptedChange.*"
    "keyring_locked||KeyringFaults.LockedKeyring*"
    "keyring_locked_claude||ClaudeKeyringFaults.*"
    "keyring_missing|--no-keyring|KeyringFaults.NoSecretService*")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 world)
  list(GET parts 2 filter)
  add_test(NAME faults_${name}
    COMMAND ${TEST_SESSION} ${world} $<TARGET_FILE:faults_tests> --gtest_filter=${filter})
  set_tests_properties(faults_${name} PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" LABELS faults)
endforeach()

# Every file call of the commands that change client files, failed and killed
# under strace (tests/faults/README.md), the short form; `make faults` runs the
# whole matrix.
add_test(NAME faults_matrix COMMAND ${TEST_SESSION} python3 ${FAULTS_DIR}/matrix/matrix.py ${CMAKE_BINARY_DIR} --short)
set_tests_properties(faults_matrix PROPERTIES TIMEOUT 1800 LABELS faults)
# SIGKILLs at random moments of the Codex pair's file step (`make faults`: 200
# a command, with its figures written).
add_test(NAME faults_kill_loop COMMAND ${TEST_SESSION} python3 ${FAULTS_DIR}/matrix/kill_loop.py ${CMAKE_BINARY_DIR} --kills 30)
set_tests_properties(faults_kill_loop PROPERTIES TIMEOUT 1800 LABELS faults)
