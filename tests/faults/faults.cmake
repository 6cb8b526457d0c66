# Faults under load, through the real program's headless mode (nurelo
# --stdio) against the reference relay: overlapping file replacements, a
# misbehaving relay, a locked or missing keyring. Each entry runs in a
# private world of its own (scripts/test-session.sh), since the keyring tests
# lock or lack the keyring and the program talks to the session's.
set(FAULTS_DIR ${CMAKE_CURRENT_LIST_DIR})
add_executable(faults_tests
  ${FAULTS_DIR}/stdio_child.cpp
  ${FAULTS_DIR}/world.cpp
  ${FAULTS_DIR}/concurrent_files_test.cpp
  ${FAULTS_DIR}/relay_faults_test.cpp
  ${FAULTS_DIR}/keyring_faults_test.cpp
  ${FAULTS_DIR}/stdio_lines_test.cpp
)
target_include_directories(faults_tests PRIVATE ${FAULTS_DIR}/..)
target_link_libraries(faults_tests PRIVATE relay_fixture tandrel_core GTest::gtest_main)
target_compile_definitions(faults_tests PRIVATE
  NURELO_BIN="$<TARGET_FILE:nurelo>"
  FAKE_CLIENT_BIN="$<TARGET_FILE:fake-client>"
  FAKE_CLIENT_INSTALL="${PROJECT_SOURCE_DIR}/tools/fake-client/install.sh")
add_dependencies(faults_tests nurelo fake-client)

set(FAULTS_SESSION ${PROJECT_SOURCE_DIR}/scripts/test-session.sh)
foreach(entry IN ITEMS
    "concurrent_replacement||ConcurrentReplacement.*"
    "relay||RelayFaults.*"
    "stdio_lines||HeadlessLines.*"
    "keyring_locked||KeyringFaults.LockedKeyring*"
    "keyring_missing|--no-keyring|KeyringFaults.NoSecretService*")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 world)
  list(GET parts 2 filter)
  add_test(NAME faults_${name}
    COMMAND ${FAULTS_SESSION} ${world} $<TARGET_FILE:faults_tests> --gtest_filter=${filter})
  set_tests_properties(faults_${name} PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endforeach()
