# The relay API client against the reference relay over real HTTPS.

# Shared by the relay tests: starts the reference relay in-process.
add_library(relay_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/support/relay_fixture.cpp)
target_include_directories(relay_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(relay_fixture PUBLIC relay_sim tandrel_core GTest::gtest)
target_link_libraries(relay_fixture PUBLIC tandrel_test_support)

# Peers that break the rules of HTTPS: a scripted TLS server with
# certificates of the relay's CA, and a SOCKS 5 proxy.
find_package(OpenSSL REQUIRED)
add_library(scripted_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/support/scripted_peer.cpp)
target_link_libraries(scripted_peer PUBLIC relay_fixture PRIVATE OpenSSL::SSL OpenSSL::Crypto)

add_executable(relay_http_tests
  ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/models_test.cpp
)
target_link_libraries(relay_http_tests PRIVATE relay_fixture scripted_peer tandrel_core GTest::gtest_main)
gtest_discover_tests(relay_http_tests PROPERTIES LABELS relay)

# The desktop's proxy: GNOME's settings in a keyfile, a CONNECT proxy that
# records what passes, and a resolver of our own that fails (proxy_test.cpp).
add_executable(relay_proxy_tests
  ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/connect_proxy.cpp
)
target_link_libraries(relay_proxy_tests PRIVATE relay_fixture scripted_peer tandrel_core PkgConfig::GIO GTest::gtest)
# GnuTLS linked from the start rather than loaded with GIO's TLS module: with
# GNOME's resolver in the process, LeakSanitizer (make asan) otherwise
# crashes at exit while scanning GnuTLS's dynamically allocated
# thread-local storage.
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
target_link_libraries(relay_proxy_tests PRIVATE PkgConfig::GNUTLS)
target_link_options(relay_proxy_tests PRIVATE -Wl,--push-state,--no-as-needed -lgnutls -Wl,--pop-state)
discover_backend_tests(relay_proxy_tests relay "*")
