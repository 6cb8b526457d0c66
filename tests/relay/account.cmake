# The keychain records, sign-in and session, groups and keys: against the
# reference relay over real HTTPS, over a keychain in memory and, on Linux, a
# real GNOME Keyring (each test in the private world its launcher makes).
set(ACCOUNT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
add_executable(relay_account_tests
  ${ACCOUNT_TEST_DIR}/storage_test.cpp
  ${ACCOUNT_TEST_DIR}/keys_test.cpp
)
target_link_libraries(relay_account_tests PRIVATE relay_fixture tandrel_core GTest::gtest_main)
target_link_libraries(relay_account_tests PRIVATE tandrel_test_support)

if(NOT TANDREL_LINUX_DESKTOP_TESTS)
  gtest_discover_tests(relay_account_tests PROPERTIES LABELS relay)
  return()
endif()

# The Secret Service: the keychain itself, and sign-in and session through it.
target_sources(relay_account_tests PRIVATE
  ${ACCOUNT_TEST_DIR}/account_world.cpp
  ${ACCOUNT_TEST_DIR}/storage_keyring_test.cpp
  ${ACCOUNT_TEST_DIR}/storage_no_service_test.cpp
  ${ACCOUNT_TEST_DIR}/storage_providers_test.cpp
  ${ACCOUNT_TEST_DIR}/account_session_test.cpp
)
target_link_libraries(relay_account_tests PRIVATE tandrel_backend PkgConfig::SECRET PkgConfig::GIO)

# The tests that need a world of their own run through the extra entries below.
# Keyring tests share the keyring's three items: one at a time. The keychain's
# own tests are the backend's too.
gtest_discover_tests(relay_account_tests
  TEST_FILTER "-StorageKeyring.*:LockedKeyring.*:NoSecretService.*:FreshKWallet.*:LockedKeePassXC.*"
  PROPERTIES RESOURCE_LOCK keyring TIMEOUT 120 LABELS relay)
discover_backend_tests(relay_account_tests relay "StorageKeyring.*" RESOURCE_LOCK keyring TIMEOUT 120)

add_test(NAME relay_account_locked_keyring
  COMMAND ${TEST_SESSION} $<TARGET_FILE:relay_account_tests> --gtest_filter=LockedKeyring.*)
add_test(NAME relay_account_no_secret_service
  COMMAND ${TEST_SESSION} --no-keyring $<TARGET_FILE:relay_account_tests> --gtest_filter=NoSecretService.*)
set_tests_properties(relay_account_locked_keyring relay_account_no_secret_service PROPERTIES
  ENVIRONMENT TANDREL_TEST_MAY_LOCK=1 TIMEOUT 120 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" LABELS "relay;backend")

# The same keychain and sign-in tests on each other Secret Service provider
# (a table: provider, world options, tests), and each provider's own way of
# not being ready. A provider that cannot run here makes test-session.sh exit
# 77: skipped. The worlds whose provider shows a dialog put it on an Xvfb
# display, where the tests answer it with xdotool. Rows: name|world options
# (comma-separated)|gtest filter.
set(WITH_XVFB ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh)
set(KEEPASSXC_TEST_PASSWORD "database pw")
# KeePassXC 2.7.4 (Debian 12) crashes when several clients add, search and
# remove items at the same moment, at once or a few calls later (its search
# meets an item another client removed); on a busy machine the many-threads
# test brought it down in about one run of three. That test runs against
# GNOME Keyring and KWallet; against KeePassXC everything else does.
set(ACCOUNT_PROVIDER_TESTS
  "kwallet|--provider,kwallet|StorageKeyring.*:SessionFlow.*"
  "kwallet_locked|--provider,kwallet|LockedKeyring.*"
  "kwallet_fresh|--provider,kwallet,--fresh|FreshKWallet.*"
  "keepassxc|--provider,keepassxc|StorageKeyring.*:SessionFlow.*:-StorageKeyring.WorksFromManyThreadsAtOnce"
  "keepassxc_locked|--provider,keepassxc,--locked|LockedKeePassXC.*"
)
foreach(row IN LISTS ACCOUNT_PROVIDER_TESTS)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|(.*)$" _ "${row}")
  set(name "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" world "${CMAKE_MATCH_2}")
  set(filter "${CMAKE_MATCH_3}")
  add_test(NAME relay_account_provider_${name}
    COMMAND ${WITH_XVFB} ${TEST_SESSION} ${world} $<TARGET_FILE:relay_account_tests> --gtest_filter=${filter})
  set_tests_properties(relay_account_provider_${name} PROPERTIES
    ENVIRONMENT "TANDREL_TEST_MAY_LOCK=1;TANDREL_TEST_PROVIDER_QPA=xcb;TANDREL_TEST_KEYRING_PASSWORD=${KEEPASSXC_TEST_PASSWORD};TANDREL_TEST_KEEPASSXC_PASSWORD=${KEEPASSXC_TEST_PASSWORD}"
    TIMEOUT 180 SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" LABELS "relay;backend")
endforeach()

# The silent Secret Service as a program of its own, for the window tests.
add_executable(silent-secret-service ${ACCOUNT_TEST_DIR}/storage_silent_service_main.cpp)
target_link_libraries(silent-secret-service PRIVATE PkgConfig::GIO Threads::Threads)
