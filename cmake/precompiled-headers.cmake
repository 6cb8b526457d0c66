# Precompiled headers. Most of the compile time of a translation unit here is
# spent parsing the same third-party headers (nlohmann/json, Asio, toml++,
# GoogleTest) and the standard library; docs/build-time.md has the figures.
# Two headers are precompiled once per build and reused by every target that
# compiles against the core: one for the program's own code, and one with
# GoogleTest for the tests. Targets added later pick them up by linking the
# core, with no line of their own.
#
# GCC accepts a precompiled header only under the options it was made with;
# every reusing target compiles with the core's flags and definitions
# (-Winvalid-pch, which CMake adds, names any mismatch). The fuzz build
# compiles with clang and per-target sanitizer flags, so it goes without.
option(NURELO_PCH "Precompile the third-party and standard headers" ON)
option(NURELO_UNITY "Compile each target's sources as a few larger units" OFF)
if(NOT NURELO_PCH OR NURELO_FUZZ)
  return()
endif()

set(NURELO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdlib>
  <cstring> <deque> <expected> <filesystem> <fstream> <functional> <future> <list> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <system_error> <thread>
  <type_traits> <utility> <variant> <vector>
  <asio/post.hpp> <asio/thread_pool.hpp> <nlohmann/json.hpp> <toml++/toml.h>)

target_precompile_headers(tandrel_core PRIVATE ${NURELO_PCH_HEADERS})

if(NURELO_BUILD_TESTS)
  # tests/ found GoogleTest for its own folder; this one needs it too.
  find_package(GTest REQUIRED)
  # The tests' header lives on a target of its own, so no suite's file list
  # decides where it is made.
  file(WRITE ${CMAKE_BINARY_DIR}/tandrel_test_pch.cpp "// Makes the tests' precompiled header.\n")
  add_library(tandrel_test_pch OBJECT ${CMAKE_BINARY_DIR}/tandrel_test_pch.cpp)
  target_link_libraries(tandrel_test_pch PRIVATE tandrel_core GTest::gtest)
  target_precompile_headers(tandrel_test_pch PRIVATE ${NURELO_PCH_HEADERS} <gtest/gtest.h>)
endif()

# Every C++ target that links the core (directly or through a test library)
# reuses one of the two.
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
  if(uses_core AND uses_gtest AND TARGET tandrel_test_pch)
    target_precompile_headers(${t} REUSE_FROM tandrel_test_pch)
  elseif(uses_core)
    target_precompile_headers(${t} REUSE_FROM tandrel_core)
  endif()
  if(uses_core AND NURELO_UNITY)
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endforeach()

# Files that define the same helpers as a neighbour compile on their own.
if(NURELO_UNITY AND TARGET relay_account_tests)
  set_source_files_properties(
    ${PROJECT_SOURCE_DIR}/tests/relay/storage_keyring_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/relay/storage_no_service_test.cpp
    DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()

# The core in one unit per folder, so that a change in src/relay compiles the
# relay's files and no others.
if(NURELO_UNITY)
  get_target_property(core_sources tandrel_core SOURCES)
  foreach(f IN LISTS core_sources)
    cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY ${PROJECT_SOURCE_DIR}/src OUTPUT_VARIABLE abs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${abs})
    if(rel MATCHES "^([a-z]+)/")
      set_source_files_properties(${abs} DIRECTORY ${PROJECT_SOURCE_DIR}/src PROPERTIES UNITY_GROUP ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_target_properties(tandrel_core PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endif()
