# Client control: the algorithms over a scripted workspace, and the Linux
# workspace with real processes of tools/fake-client.
add_executable(clients_platform_tests
  ${CMAKE_CURRENT_LIST_DIR}/platform_algorithms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_linux_test.cpp
)
target_link_libraries(clients_platform_tests PRIVATE tandrel_core GTest::gtest_main)
target_compile_definitions(clients_platform_tests PRIVATE
  FAKE_CLIENT_BIN="$<TARGET_FILE:fake-client>"
  FAKE_CLIENT_INSTALL="${PROJECT_SOURCE_DIR}/tools/fake-client/install.sh")
add_dependencies(clients_platform_tests fake-client)
gtest_discover_tests(clients_platform_tests)
