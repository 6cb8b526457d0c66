# The refresh while signed in, its warnings and the words the core shares with
# the page, against the reference relay in-process (relay_fixture,
# tests/relay/http.cmake).
add_executable(app_refresh_tests
  ${CMAKE_CURRENT_LIST_DIR}/figures_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refresh_test.cpp
)
target_link_libraries(app_refresh_tests PRIVATE tandrel_core relay_fixture tandrel_test_support GTest::gtest_main)
target_compile_definitions(app_refresh_tests PRIVATE NURELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(app_refresh_tests PROPERTIES LABELS app)
add_dependencies(suite_app app_refresh_tests)
