# Precompiled headers for the tests, off by default: measured with g++ 12 at
# -O0 -g they cost more CPU than they save (docs/build-time.md). A test file
# parses GoogleTest, nlohmann/json and, through the core's headers, Asio and
# toml++ (about 8 s), but loading the 200 MB header that holds them costs as
# much, and the heavy files got slower still. Kept as an option for another
# compiler or a later GCC: -DNURELO_PCH=ON makes one header a build, reused by
# every test program and test library that links the core and GoogleTest
# (targets added later pick it up with no line of their own).
#
# GCC accepts a precompiled header only under the options it was made with;
# every reusing target compiles with the core's flags and definitions
# (-Winvalid-pch, which CMake adds, names any mismatch). The fuzz build
# compiles with clang and per-target sanitizer flags and builds no tests.
option(NURELO_PCH "Precompile the tests' third-party and standard headers" OFF)
if(NOT NURELO_PCH OR NURELO_FUZZ OR NOT NURELO_BUILD_TESTS)
  return()
endif()

set(NURELO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdlib>
  <cstring> <deque> <expected> <filesystem> <fstream> <functional> <future> <list> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <system_error> <thread>
  <type_traits> <utility> <variant> <vector>
  <asio/post.hpp> <asio/thread_pool.hpp> <nlohmann/json.hpp> <toml++/toml.h>)

# tests/ found GoogleTest for its own folder; this one needs it too.
find_package(GTest REQUIRED)
# The header lives on a target of its own, so no suite's file list decides
# where it is made.
file(WRITE ${CMAKE_BINARY_DIR}/tandrel_test_pch.cpp "// Makes the tests' precompiled header.\n")
add_library(tandrel_test_pch OBJECT ${CMAKE_BINARY_DIR}/tandrel_test_pch.cpp)
target_link_libraries(tandrel_test_pch PRIVATE tandrel_core GTest::gtest)
target_precompile_headers(tandrel_test_pch PRIVATE ${NURELO_PCH_HEADERS} <gtest/gtest.h>)

# Every test target on the core (directly or through a test library).
function(nurelo_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    nurelo_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
nurelo_collect_targets(${PROJECT_SOURCE_DIR} all_targets)

foreach(t IN LISTS all_targets)
  get_target_property(type ${t} TYPE)
  if(t MATCHES "^(tandrel_core|tandrel_test_pch)$" OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
    continue()
  endif()
  get_target_property(libs ${t} LINK_LIBRARIES)
  if(NOT libs)
    continue()
  endif()
  set(uses_core OFF)
  set(uses_gtest OFF)
  foreach(lib IN LISTS libs)
    if(lib MATCHES "^(tandrel_core|tandrel_backend|relay_fixture|stdio_world)$")
      set(uses_core ON)
    endif()
    if(lib MATCHES "^(GTest::|relay_fixture$|stdio_world$)")
      set(uses_gtest ON)
    endif()
  endforeach()
  if(uses_core AND uses_gtest)
    target_precompile_headers(${t} REUSE_FROM tandrel_test_pch)
  endif()
endforeach()
