# Client control: the algorithms over a scripted workspace, and on Linux the
# system workspace with real processes of tools/fake-client.
add_executable(clients_platform_tests
  ${CMAKE_CURRENT_LIST_DIR}/platform_algorithms_test.cpp
)
target_link_libraries(clients_platform_tests PRIVATE tandrel_core GTest::gtest_main)
target_link_libraries(clients_platform_tests PRIVATE tandrel_test_support)
if(TANDREL_LINUX_DESKTOP_TESTS)
  target_sources(clients_platform_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform_linux_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform_exec_line_test.cpp)
  target_compile_definitions(clients_platform_tests PRIVATE
    FAKE_CLIENT_BIN="$<TARGET_FILE:fake-client>"
    FAKE_CLIENT_INSTALL="${PROJECT_SOURCE_DIR}/tools/fake-client/install.sh")
  add_dependencies(clients_platform_tests fake-client)
  target_link_libraries(clients_platform_tests PRIVATE tandrel_backend)
endif()
# The Linux workspace's own tests are the backend's too.
set(BACKEND_PLATFORM_TESTS "LinuxClient.*:ExecLine.*")
gtest_discover_tests(clients_platform_tests TEST_FILTER "-${BACKEND_PLATFORM_TESTS}" PROPERTIES LABELS clients)
if(TANDREL_LINUX_DESKTOP_TESTS)
  discover_backend_tests(clients_platform_tests clients "${BACKEND_PLATFORM_TESTS}")
endif()

# Restarts through the real program on real desktop layouts, in a private
# world (tests/support/test-session.sh).
if(TANDREL_LINUX_DESKTOP_TESTS)
  add_executable(clients_layout_tests ${CMAKE_CURRENT_LIST_DIR}/platform_layouts_test.cpp)
  target_link_libraries(clients_layout_tests PRIVATE stdio_world GTest::gtest_main)
  add_test(NAME client_layouts
    COMMAND ${TEST_SESSION} $<TARGET_FILE:clients_layout_tests>)
  set_tests_properties(client_layouts PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" LABELS "clients;backend")
endif()
