# The application's libraries compiled a second time, with Clang, so that code only GCC accepts is
# caught: a build of its own in <build>/clang (an external project over this same tree), made as
# part of the main build, and checked by the test `build.clang`. Checked only, never compiled to
# code: the libraries that make the program go through Clang's whole front end (templates
# instantiated, coroutines checked) with -fsyntax-only, each object an empty stamp, which takes
# two thirds of the time of an -O0 compile; no test runners (those run under GCC) and no front
# end (KESTRO_CHECK_ONLY); the same warnings and -Werror. Debian 12's clang 14 cannot compile the coroutine kit (no
# __builtin_source_location, which libstdc++'s std::source_location needs); clang 16 can.
#
# kestro_clang_build() - call once every area is declared (after kestro_finalize_areas).
function(kestro_clang_build)
  if(KESTRO_ONLY)
    return()  # a build limited to some folders is for work on them
  endif()
  find_program(KESTRO_CLANGXX_16 NAMES clang++-16)
  find_program(KESTRO_CLANG_16 NAMES clang-16)
  if(NOT KESTRO_CLANGXX_16 OR NOT KESTRO_CLANG_16)
    message(FATAL_ERROR "clang-16 is needed for the Clang build (scripts/bootstrap installs it; "
                        "-DKESTRO_CLANG_BUILD=OFF leaves the build out)")
  endif()
  get_property(areas GLOBAL PROPERTY KESTRO_AREAS)
  set(libraries)
  foreach(area IN LISTS areas)
    get_property(sources GLOBAL PROPERTY KESTRO_AREA_${area}_SOURCES)
    if(sources)
      list(APPEND libraries kestro_${area})
    endif()
  endforeach()
  set(folder ${CMAKE_BINARY_DIR}/clang)
  set(build_command ${CMAKE_COMMAND} --build ${folder} --target ${libraries})
  include(ExternalProject)
  ExternalProject_Add(kestro_clang_build
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${folder}
    CMAKE_ARGS -G Ninja
               -DCMAKE_CXX_COMPILER=${KESTRO_CLANGXX_16} -DCMAKE_C_COMPILER=${KESTRO_CLANG_16}
               -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0
               "-DCMAKE_CXX_COMPILE_OBJECT=<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fsyntax-only <SOURCE> && touch <OBJECT>"
               -DKESTRO_CHECK_ONLY=ON
               -DKESTRO_SANITIZER_TESTS=OFF -DKESTRO_FUZZERS=OFF -DKESTRO_CLANG_BUILD=OFF
               -DKESTRO_UNITY=${KESTRO_UNITY} -DKESTRO_UNITY_BATCH=${KESTRO_UNITY_BATCH}
               -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
               -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
    BUILD_COMMAND ${build_command}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
  # Up to date after the main build, so the test costs a second; run alone it builds what is missing.
  add_test(NAME build.clang COMMAND ${build_command})
  set_tests_properties(build.clang PROPERTIES LABELS lint TIMEOUT 1800)
endfunction()
