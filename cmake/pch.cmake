# Precompiled headers: nlohmann's JSON, fmt and the common standard headers
# (and GoogleTest for the tests) are parsed once per build folder instead of
# once per source file. Each kind is built by one small donor target and
# reused by every C++ target of that kind, so all targets share one .gch
# (their flags match; the donors take the same definitions and options).
# The fuzz build (clang) has none: clang refuses a precompiled header whose
# macros differ from the command line's.
#
# Included before the targets are made (for the compiler launcher); the
# CMakeLists calls vendara_use_pch() once after the last target.
option(VENDARA_PCH "Precompile the common headers" ON)
set(VENDARA_PCH_ON OFF)
if(VENDARA_PCH AND NOT VENDARA_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VENDARA_PCH_ON ON)
endif()
function(vendara_use_pch)
  if(NOT VENDARA_PCH_ON)
    return()
  endif()
  add_library(vendara_pch OBJECT ${CMAKE_BINARY_DIR}/pch/pch.cc)
  target_link_libraries(vendara_pch PRIVATE PkgConfig::FMT nlohmann_json::nlohmann_json Threads::Threads
                        PkgConfig::RE2)
  target_precompile_headers(vendara_pch PRIVATE ${VENDARA_PCH_HEADERS})
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  set(test_donor "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR t MATCHES "^vendara_(test_)?pch$")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs MATCHES "GTest::")
      if(NOT test_donor)
        set(test_donor vendara_test_pch)
        add_library(vendara_test_pch OBJECT ${CMAKE_BINARY_DIR}/pch/pch.cc)
        target_link_libraries(vendara_test_pch PRIVATE PkgConfig::FMT nlohmann_json::nlohmann_json Threads::Threads
                              PkgConfig::RE2 GTest::gtest GTest::gmock)
        target_compile_definitions(vendara_test_pch PRIVATE VENDARA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
        target_precompile_headers(vendara_test_pch PRIVATE ${VENDARA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
      endif()
      target_precompile_headers(${t} REUSE_FROM vendara_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM vendara_pch)
    endif()
  endforeach()
endfunction()
if(NOT VENDARA_PCH_ON)
  return()
endif()
# A header the precompiled one cannot serve is a warning, not a silent slow build.
add_compile_options(-Winvalid-pch)
# ccache caches compiles that use a precompiled header only when told that
# their macros and time stamps may be taken as they are.
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache")
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()
set(VENDARA_PCH_HEADERS <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <map>
    <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/pch.cc CONTENT "// Compiled only for its precompiled header.\n")
