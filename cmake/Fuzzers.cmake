# libFuzzer targets need clang; the main build uses GCC, so they are a project of their own in
# fuzz/, built as an external project and run by ctest for a short fixed time.
find_program(KESTRO_CLANGXX NAMES clang++ clang++-14)
if(NOT KESTRO_CLANGXX)
  message(FATAL_ERROR "clang++ is needed for the fuzz targets (scripts/bootstrap installs it)")
endif()
include(ExternalProject)
ExternalProject_Add(kestro_fuzzers
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/fuzz
  BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
  CMAKE_ARGS -G Ninja -DCMAKE_CXX_COMPILER=${KESTRO_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)

# Each fuzzer runs for a fixed time from its committed seed corpus; a crash fails the test.
set(KESTRO_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs under ctest")
file(GLOB fuzz_sources ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src IN LISTS fuzz_sources)
  get_filename_component(name ${src} NAME_WE)
  set(work ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            ${PROJECT_SOURCE_DIR}/tools/run-fuzzer ${CMAKE_BINARY_DIR}/fuzz/${name}
            ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name} ${work} ${KESTRO_FUZZ_SECONDS})
  # Started early, like the other long tests (see ui/CMakeLists.txt).
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600 COST ${KESTRO_FUZZ_SECONDS})
endforeach()
