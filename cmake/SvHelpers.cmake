# Small helpers shared by the folders' CMakeLists.

# sv_library(<target> [DIR <dir>] [LIBS <libs...>] [EXCLUDE <files...>])
# A static library of every .cpp under DIR (default: the current folder) but the EXCLUDE ones
# (absolute paths), with the repository root as the include root, so headers are included as
# "Folder/Sub/File.h".
function(sv_library target)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${ARG_EXCLUDE})
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

include(GoogleTest)
find_package(GTest REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS CXX)

# Test sources compile at -O1: they spend their time in the libraries, which keep the build's own
# level, and a test file at -O3 takes half again as long to compile. They share one precompiled
# header of the outside headers nearly every one includes, which is most of a test file's parse.
set(SV_TEST_OPT_LEVEL -O1)
if(SV_SANITIZE OR SV_TSAN)
  set(SV_TEST_OPT_LEVEL "")
endif()
function(sv_test_headers)
  if(TARGET SvTestHeaders)
    return()
  endif()
  # An executable, so that the header is compiled as the tests are (position-independent for an
  # executable, not for a library), or GCC refuses it.
  file(WRITE ${CMAKE_BINARY_DIR}/SvTestHeaders.cpp "// Builds the tests' shared precompiled header.\nint main() { return 0; }\n")
  add_executable(SvTestHeaders ${CMAKE_BINARY_DIR}/SvTestHeaders.cpp)
  # The same OpenMP flags as every test (most link the array library, which has them), or GCC
  # refuses the header where _OPENMP is defined.
  target_link_libraries(SvTestHeaders PRIVATE GTest::gtest nlohmann_json::nlohmann_json OpenMP::OpenMP_CXX)
  target_compile_options(SvTestHeaders PRIVATE ${SV_TEST_OPT_LEVEL})
  target_precompile_headers(SvTestHeaders PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <optional> <set> <sstream> <string> <thread> <vector>)
endfunction()

# sv_test(<target> SOURCES <files...> LIBS <libs...> [LABELS <labels...>] [BUILD_CHECK])
# A GoogleTest binary registered with CTest case by case; with BUILD_CHECK a check of the build
# that is not registered (scripts/test runs it once per build).
function(sv_test target)
  cmake_parse_arguments(ARG "BUILD_CHECK" "" "SOURCES;LIBS;LABELS" ${ARGN})
  sv_test_headers()
  add_executable(${target} ${ARG_SOURCES})
  target_precompile_headers(${target} REUSE_FROM SvTestHeaders)
  target_compile_options(${target} PRIVATE ${SV_TEST_OPT_LEVEL})
  if(SV_UNITY)
    # A TEST_F's class derives from its fixture in the file's anonymous namespace: a fault only in
    # a header, which GCC takes a batch's files for (cmake/SvUnity.cmake).
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads
                        OpenMP::OpenMP_CXX)
  target_compile_definitions(${target} PRIVATE
    SV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_BUILD_CHECK)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
  endif()
endfunction()

# sv_add_children([EXCEPT <names...>]): add every direct sub-folder that has a CMakeLists.txt, in
# name order, but the ones named (added elsewhere).
function(sv_add_children)
  cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  if(ARG_EXCEPT)
    list(REMOVE_ITEM children ${ARG_EXCEPT})
  endif()
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
