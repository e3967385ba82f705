# Build helpers shared by every folder.
#
# Sources are registered per *area* (base, storage, telemetry, app, ...). Each area becomes one
# static library `kestro_<area>` and a test runner. Areas listed with SANITIZE get variants built
# with the named sanitizers, and their tests run there: `<area>_tests_asan` (AddressSanitizer and
# UndefinedBehaviorSanitizer), `<area>_tests_tsan`. An area without sanitizer variants has its
# tests in `<area>_tests`, against the plain build. A single build directory and a single ctest
# run cover them all. With KESTRO_SANITIZER_TESTS=OFF every area's tests run plain instead.

set(KESTRO_WARNING_FLAGS -Wall -Wextra -Werror -fno-omit-frame-pointer)
# GCC 12 pairs Asio's sized operator delete of a coroutine frame with the wrong operator new once it
# inlines some frames, and warns of a mismatch that is not there (GCC bug 109224, fixed in GCC 13).
list(APPEND KESTRO_WARNING_FLAGS
     "$<$<AND:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-mismatched-new-delete>")

# LLVM's linker takes a third of the time of the default one over the large test runners (this
# file is included before any target of the main build and of the fuzz project is defined).
find_program(KESTRO_LLD NAMES ld.lld)
if(KESTRO_LLD)
  # A 20-byte build id, as the default linker writes: crash reports name the binary by it.
  add_link_options(-fuse-ld=lld -Wl,--build-id=sha1)
endif()

function(kestro_warnings target)
  target_compile_options(${target} PRIVATE ${KESTRO_WARNING_FLAGS})
endfunction()

# kestro_crash_reporter_beside(<program> [<reporter>]): a program that starts a crash reporter finds
# its executable beside itself (src/shell/process_modes.h); this copies the reporter target
# (kestro_crash_reporter unless another is named) there as kestro-crash-reporter whenever either
# is built.
function(kestro_crash_reporter_beside program)
  set(reporter kestro_crash_reporter)
  if(ARGC GREATER 1)
    set(reporter ${ARGV1})
  endif()
  get_target_property(folder ${program} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT folder)
    get_target_property(folder ${program} BINARY_DIR)
  endif()
  # One copy per folder, shared by the programs there.
  string(MD5 key "${folder}")
  get_property(copier GLOBAL PROPERTY KESTRO_CRASH_REPORTER_COPY_${key})
  if(NOT copier)
    set(copy ${folder}/kestro-crash-reporter)
    set(copier ${program}_crash_reporter)
    add_custom_command(OUTPUT ${copy}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${reporter}> ${copy}
      DEPENDS ${reporter}
      VERBATIM)
    add_custom_target(${copier} DEPENDS ${copy})
    set_property(GLOBAL PROPERTY KESTRO_CRASH_REPORTER_COPY_${key} ${copier})
  endif()
  add_dependencies(${program} ${copier})
endfunction()

# Most of a translation unit's compile time is spent in the same headers (the JSON library, Asio,
# the coroutine kit, GoogleTest), so the areas' libraries and test runners are compiled as unity
# builds: a dozen source files per compiler run. KESTRO_UNITY=OFF compiles file by file, which is
# quicker when one file changes at a time. Twelve files per run took a fifth less compile time
# than six in a build from scratch (2,600 s against 3,300 s on 8 cores).
#
# Test code is mostly its own code generation, not the shared headers' parsing: a test unit's
# compile spends two thirds of its time generating code, most of it the same instantiations of the
# fixtures, GoogleTest and the coroutine kit in every unit. Its units are twice as large, which
# took a quarter less compile time than two units of twelve (the voice tests under AddressSanitizer,
# 372 s against 486 s).
option(KESTRO_UNITY "Compile the areas' libraries and test runners a few files per compiler run" ON)
set(KESTRO_UNITY_BATCH 12 CACHE STRING "Source files per unity compilation")
set(KESTRO_UNITY_TEST_BATCH 24 CACHE STRING "Source files per unity compilation of test code")

# A large unit of instrumented test code takes up to 4 GiB of memory to compile. Test code compiles
# in a job pool of one job per 4 GiB of the machine's memory, so that ninja's default of a job per
# core (and two more) cannot run a many-core machine out of memory; the other steps are not held.
cmake_host_system_information(RESULT _kestro_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _kestro_test_jobs "${_kestro_memory_mib} / 4096")
if(_kestro_test_jobs LESS 1)
  set(_kestro_test_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS kestro_test_compile=${_kestro_test_jobs})

# kestro_no_unity(<files>...) - sources (relative to the calling folder) compiled on their own in
# a unity build, because their file-local names clash with a neighbour's.
function(kestro_no_unity)
  foreach(f IN LISTS ARGN)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(GLOBAL APPEND PROPERTY KESTRO_NO_UNITY "${abs}")
  endforeach()
endfunction()

# Source file properties belong to the folder that defines the target: the areas' targets are all
# defined at the top, where kestro_finalize_areas runs, so the marks are applied there.
function(_kestro_unity target)
  set(batch ${KESTRO_UNITY_BATCH})
  get_target_property(is_test_code ${target} KESTRO_TEST_CODE)
  if(is_test_code)
    set(batch ${KESTRO_UNITY_TEST_BATCH})
  endif()
  if(KESTRO_UNITY)
    get_property(alone GLOBAL PROPERTY KESTRO_NO_UNITY)
    if(alone)
      set_source_files_properties(${alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # GCC takes the included sources for headers and warns that a coroutine frame holds a type
    # with internal linkage; in a source file of its own the same code draws no warning. And GCC 12
    # reports false "maybe uninitialized" optionals once a neighbour's code changes what it inlines
    # (the warning stays on in builds with KESTRO_UNITY=OFF).
    target_compile_options(${target} PRIVATE
      $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage -Wno-maybe-uninitialized>)
  endif()
endfunction()

# kestro_area(<area> [FOLDERS <folders>...] [DEPENDS <areas or imported targets>...]
#             [DESCRIPTION <one line>] [SANITIZE asan tsan])
#
# FOLDERS are the source folders the area owns (relative to the calling folder; the calling folder
# when none are given). A folder below an owned folder belongs to the area too, unless another
# area owns it. DEPENDS are the only other areas whose headers the area's files may include (the
# include-rules check enforces it), and what its library links. DESCRIPTION is the area's line in
# the layer table of docs/adding-a-subsystem.md, which the include-rules check keeps up to date.
function(kestro_area area)
  cmake_parse_arguments(A "" "DESCRIPTION" "FOLDERS;DEPENDS;SANITIZE" ${ARGN})
  if(NOT A_FOLDERS)
    set(A_FOLDERS .)
  endif()
  set(folders)
  foreach(f IN LISTS A_FOLDERS)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND folders "${abs}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KESTRO_AREAS ${area})
  set_property(GLOBAL PROPERTY KESTRO_AREA_${area}_FOLDERS ${folders})
  set_property(GLOBAL PROPERTY KESTRO_AREA_${area}_DEPENDS ${A_DEPENDS})
  set_property(GLOBAL PROPERTY KESTRO_AREA_${area}_SANITIZE ${A_SANITIZE})
  set_property(GLOBAL PROPERTY KESTRO_AREA_${area}_DESCRIPTION "${A_DESCRIPTION}")
endfunction()

# kestro_room(<area> <room> [DEPENDS <rooms>...] [DESCRIPTION <one line>])
#
# A room is a sub-folder of an area's folder (named after the room, relative to the calling
# folder) whose files include headers of the area's other rooms only when the room lists them in
# DEPENDS; headers outside every room of the area stay open to all of its files. The rooms share
# the area's library, its DEPENDS and its namespaces: a room says how the area is layered inside.
# DESCRIPTION is the room's line in the layer table, under its area's.
function(kestro_room area room)
  cmake_parse_arguments(R "" "DESCRIPTION" "DEPENDS" ${ARGN})
  get_filename_component(folder "${room}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY KESTRO_AREA_${area}_ROOMS ${room})
  set_property(GLOBAL PROPERTY KESTRO_ROOM_${area}_${room}_FOLDER "${folder}")
  set_property(GLOBAL PROPERTY KESTRO_ROOM_${area}_${room}_DEPENDS ${R_DEPENDS})
  set_property(GLOBAL PROPERTY KESTRO_ROOM_${area}_${room}_DESCRIPTION "${R_DESCRIPTION}")
endfunction()

# kestro_sources(<area> <files>...) - library sources, relative to the calling folder.
function(kestro_sources area)
  foreach(f IN LISTS ARGN)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(GLOBAL APPEND PROPERTY KESTRO_AREA_${area}_SOURCES "${abs}")
  endforeach()
endfunction()

# kestro_test_sources(<area> <files>...) - sources of the area's test runner.
function(kestro_test_sources area)
  foreach(f IN LISTS ARGN)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(GLOBAL APPEND PROPERTY KESTRO_AREA_${area}_TEST_SOURCES "${abs}")
  endforeach()
endfunction()

# kestro_test_depends(<area> <areas or targets>...) - extra libraries for the area's test runner.
# Name an area (`shell`) rather than its library, so that a sanitizer runner gets its variant.
function(kestro_test_depends area)
  set_property(GLOBAL APPEND PROPERTY KESTRO_AREA_${area}_TEST_DEPENDS ${ARGN})
endfunction()

# kestro_test_library(<name> <files>... DEPENDS <areas or targets>...) - a static library of fakes
# or fixtures that test runners link (files relative to the calling folder). A sanitizer runner
# that links it gets `<name>_<variant>`, built against the same variants of its DEPENDS, so that
# no runner links two builds of one area.
function(kestro_test_library name)
  cmake_parse_arguments(L "" "" "DEPENDS" ${ARGN})
  set(sources)
  foreach(f IN LISTS L_UNPARSED_ARGUMENTS)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${abs}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KESTRO_TEST_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY KESTRO_TEST_LIBRARY_${name}_SOURCES ${sources})
  set_property(GLOBAL PROPERTY KESTRO_TEST_LIBRARY_${name}_DEPENDS ${L_DEPENDS})
endfunction()

# kestro_plain_tests(<area> <files>... TESTS <Suite or Suite.Case>... [DEPENDS <areas or targets>...])
#
# Tests that skip themselves under the sanitizers (a child forked from a process that runs threads
# can hang there on a lock of the sanitizer's runtime: see tests/support/forked_child.h) run in a
# plain runner of an area whose tests otherwise run only in its sanitizer runners: `<area>_tests`,
# built from these test files alone (relative to the calling folder) against the plain libraries
# the program links and DEPENDS (only those: the runner stays cheap). Only the named
# suites or cases become ctest tests there (named like the area's others, `<area>.<Suite>` or
# `<area>.<Suite>.<Case>`), and one that skips itself there fails. An area whose tests run plain
# anyway (no sanitizer variant, or KESTRO_SANITIZER_TESTS=OFF) runs them in its runner as usual.
function(kestro_plain_tests area)
  cmake_parse_arguments(P "" "" "TESTS;DEPENDS" ${ARGN})
  if(NOT P_TESTS)
    message(FATAL_ERROR "kestro_plain_tests(${area}): no TESTS named")
  endif()
  foreach(f IN LISTS P_UNPARSED_ARGUMENTS)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(GLOBAL APPEND PROPERTY KESTRO_AREA_${area}_PLAIN_SOURCES "${abs}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KESTRO_AREA_${area}_PLAIN_TESTS ${P_TESTS})
  set_property(GLOBAL APPEND PROPERTY KESTRO_AREA_${area}_PLAIN_DEPENDS ${P_DEPENDS})
endfunction()

# The test files themselves (runners and test libraries, marked KESTRO_TEST_CODE) leave out the
# undefined-behaviour checks that AddressSanitizer mostly covers there (null and misaligned
# accesses, object sizes, pointer arithmetic) or that only catch a call through a wrong object type
# (vptr): those checks make an instrumented test file a third slower to compile. The code under
# test keeps every check, and every file keeps AddressSanitizer and the other UB checks. (An
# inline function that a test file uses too runs as the test file compiled it: see _kestro_make_area.)
set(KESTRO_SAN_asan_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    "$<$<BOOL:$<TARGET_PROPERTY:KESTRO_TEST_CODE>>:-fno-sanitize=null,alignment,vptr,object-size,pointer-overflow>")
set(KESTRO_SAN_tsan_FLAGS -fsanitize=thread)
# Variants whose runners need every area below them instrumented too (see _kestro_map_deps).
set(KESTRO_SAN_WHOLE tsan)

# An area's sanitizer variant links the same variant of each area it depends on where that area has
# one. An area without it is linked uninstrumented (instrumented code calling uninstrumented code is
# sound for AddressSanitizer; only what is instrumented gets checked), but through a library that
# links the variants of its own dependencies where they have one (see _kestro_link_variant): one
# runner never links two builds of one area, which would leave it to the link order whose code
# runs. A test library is taken in the variant when one of its DEPENDS has it.
#
# ThreadSanitizer is not sound over uninstrumented code of ours: it does not see the atomics there
# (a reference count dropped in a plain copy of an inline function looks like a race to the thread
# that frees), nor the races in it. So under a variant of KESTRO_SAN_WHOLE every area below a
# runner is compiled instrumented: `kestro_<area><suffix>` without a runner of its own where the
# area does not list the variant, its tests staying where they are.
function(_kestro_map_deps out suffix)
  get_property(areas GLOBAL PROPERTY KESTRO_AREAS)
  get_property(test_libraries GLOBAL PROPERTY KESTRO_TEST_LIBRARIES)
  string(REGEX REPLACE "^_" "" variant "${suffix}")
  set(result)
  foreach(d IN LISTS ARGN)
    if(d IN_LIST areas)
      get_property(sans GLOBAL PROPERTY KESTRO_AREA_${d}_SANITIZE)
      if(suffix AND NOT variant IN_LIST sans AND variant IN_LIST KESTRO_SAN_WHOLE)
        if(NOT TARGET kestro_${d}${suffix})
          _kestro_make_area(${d} "${suffix}" "${KESTRO_SAN_${variant}_FLAGS}" OFF)
        endif()
        list(APPEND result kestro_${d}${suffix})
      elseif(suffix AND NOT variant IN_LIST sans)
        _kestro_link_variant(${d} "${suffix}" target)
        list(APPEND result ${target})
      else()
        list(APPEND result kestro_${d}${suffix})
      endif()
    elseif(d IN_LIST test_libraries)
      _kestro_make_test_library(${d} "${suffix}" target)
      list(APPEND result ${target})
    else()
      list(APPEND result ${d})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# For an area without the variant of `suffix`: its plain library when none of its dependencies has
# the variant either; otherwise `kestro_<area><suffix>`, made of the plain library's objects (no
# second compilation) and linking its dependencies' variants. `out` is the target.
function(_kestro_link_variant area suffix out)
  get_property(deps GLOBAL PROPERTY KESTRO_AREA_${area}_DEPENDS)
  _kestro_map_deps(plain_deps "" ${deps})
  _kestro_map_deps(mapped "${suffix}" ${deps})
  if(mapped STREQUAL plain_deps)
    set(${out} kestro_${area} PARENT_SCOPE)
    return()
  endif()
  set(lib kestro_${area}${suffix})
  if(NOT TARGET ${lib})
    get_property(sources GLOBAL PROPERTY KESTRO_AREA_${area}_SOURCES)
    if(sources)
      add_library(${lib} STATIC $<TARGET_OBJECTS:kestro_${area}>)
      set(scope PUBLIC)
    else()
      add_library(${lib} INTERFACE)
      set(scope INTERFACE)
    endif()
    target_include_directories(${lib} ${scope} ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} ${scope} ${mapped})
  endif()
  set(${out} ${lib} PARENT_SCOPE)
endfunction()

# Defines test library `name` for `suffix` (the plain one for ""), once; `out` is its target,
# which is the plain one when none of its DEPENDS has the variant.
function(_kestro_make_test_library name suffix out)
  get_property(sources GLOBAL PROPERTY KESTRO_TEST_LIBRARY_${name}_SOURCES)
  get_property(deps GLOBAL PROPERTY KESTRO_TEST_LIBRARY_${name}_DEPENDS)
  _kestro_map_deps(plain_deps "" ${deps})
  _kestro_map_deps(mapped "${suffix}" ${deps})
  if(mapped STREQUAL plain_deps)
    set(target ${name})
  else()
    set(target ${name}${suffix})
  endif()
  if(NOT TARGET ${target})
    # Built only for the runners that link it.
    add_library(${target} STATIC EXCLUDE_FROM_ALL ${sources})
    kestro_warnings(${target})
    _kestro_test_code(${target} "${suffix}")
    _kestro_unity(${target})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${mapped})
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# Compile options of test code (runners and test libraries). Under a sanitizer, test code is built
# like the code under test (see _kestro_make_area). Plain test code needs no more than -O1 (the code
# under test keeps -O2), which saves a quarter of its compile time. Test code has no debug
# information, which saves another quarter: a failed expectation names its file and line itself,
# and the sanitizers' stack traces keep the lines of the code under test (frames in test code and
# in inline functions the tests instantiated show their function names only).
#
# Test code turns on the checks that the state of a sequence is touched only on it
# (KESTRO_SEQUENCE_CHECKS, see base/async/sequence.h): in a test runner they hold for the code under
# test too. The application leaves them off.
function(_kestro_test_code target suffix)
  set_target_properties(${target} PROPERTIES KESTRO_TEST_CODE ON)
  target_compile_definitions(${target} PRIVATE KESTRO_SEQUENCE_CHECKS=1)
  if(suffix)
    target_compile_options(${target} PRIVATE -Og -g0)
  else()
    target_compile_options(${target} PRIVATE -O1 -g0)
  endif()
  set_target_properties(${target} PROPERTIES JOB_POOL_COMPILE kestro_test_compile)
endfunction()

# _kestro_make_area(<area> <suffix> <sanitizer flags> <runner: ON or OFF>)
function(_kestro_make_area area suffix flags with_runner)
  get_property(sources GLOBAL PROPERTY KESTRO_AREA_${area}_SOURCES)
  get_property(deps GLOBAL PROPERTY KESTRO_AREA_${area}_DEPENDS)
  get_property(test_sources GLOBAL PROPERTY KESTRO_AREA_${area}_TEST_SOURCES)
  get_property(test_deps GLOBAL PROPERTY KESTRO_AREA_${area}_TEST_DEPENDS)
  _kestro_map_deps(deps "${suffix}" ${deps})
  if(with_runner)
    _kestro_map_deps(test_deps "${suffix}" ${test_deps})
  endif()
  set(lib kestro_${area}${suffix})
  if(sources)
    add_library(${lib} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${lib} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${lib} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${lib} ${scope} ${deps})
  if(sources)
    kestro_warnings(${lib})
    _kestro_unity(${lib})
  endif()
  if(flags)
    # GCC 12 reports false "maybe uninitialized" warnings in instrumented code. Line tables (-g1)
    # are all the sanitizers' stack traces need; full debug information would cost the instrumented
    # copies about a quarter of their compile time. -Og compiles in 60% of the time of -O1 and
    # runs the tests about as fast. (Inline functions that both the tests and the code under test
    # use are linked once, from whichever object comes first: the tests' own objects. Test code at
    # -O0 would slow the code under test with it.)
    target_compile_options(${lib} ${scope} ${flags} -Wno-maybe-uninitialized)
    if(sources)
      target_compile_options(${lib} PRIVATE -Og -g1)
    endif()
    if(flags MATCHES "thread")
      # Asio's executors use std::atomic_thread_fence, which GCC warns about under -fsanitize=thread.
      target_compile_options(${lib} ${scope} -Wno-tsan)
    endif()
    target_link_options(${lib} ${scope} ${flags})
  endif()
  if(test_sources AND with_runner)
    set(runner ${area}_tests${suffix})
    add_executable(${runner} ${test_sources})
    kestro_warnings(${runner})
    _kestro_test_code(${runner} "${suffix}")
    _kestro_unity(${runner})
    if(NOT suffix MATCHES "tsan")
      # Every test suite is a process of its own: a position-dependent runner starts without
      # relocating its millions of addresses, a third of an instrumented runner's start-up.
      # ThreadSanitizer needs position-independent executables.
      target_link_options(${runner} PRIVATE -no-pie)
    endif()
    # A runner loads only the shared libraries its code calls: the dependencies of an area's
    # libraries name the desktop's whole stack, and loading and relocating two hundred libraries
    # was most of the start of every test's process.
    target_link_options(${runner} PRIVATE LINKER:--as-needed)
    target_link_libraries(${runner} PRIVATE ${lib} ${test_deps} kestro_build_paths GTest::gmock GTest::gtest_main)
    if(suffix)
      # The sanitizer's options and suppressions, built into the runner (see the file).
      set(options_source ${PROJECT_SOURCE_DIR}/tests/support/sanitizer_options.cpp)
      target_sources(${runner} PRIVATE ${options_source})
      string(TOUPPER "KESTRO_RUNNER${suffix}" runner_kind)
      set_source_files_properties(${options_source} TARGET_DIRECTORY ${runner} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      target_compile_definitions(${runner} PRIVATE ${runner_kind})
    endif()
    if(suffix)
      string(SUBSTRING "${suffix}" 1 -1 variant)
      set(prefix "${variant}:")
    else()
      set(variant "")
      set(prefix "")
    endif()
    # The sanitizers' options are built into the runners (tests/support/sanitizer_options.cpp).
    # GCC 12's ThreadSanitizer needs the kernel's mapping randomisation at no more than 28 bits
    # (vm.mmap_rnd_bits), as Debian 12 has it. Tests are labelled with their area; the name's prefix
    # tells the sanitizer (ctest -R '^asan:').
    kestro_test_suites(${runner} PREFIX "${prefix}${area}." LABELS "${area}")
  endif()
endfunction()

# The plain runner of kestro_plain_tests for `area`.
function(_kestro_make_plain_runner area)
  get_property(sources GLOBAL PROPERTY KESTRO_AREA_${area}_PLAIN_SOURCES)
  get_property(tests GLOBAL PROPERTY KESTRO_AREA_${area}_PLAIN_TESTS)
  get_property(deps GLOBAL PROPERTY KESTRO_AREA_${area}_PLAIN_DEPENDS)
  _kestro_map_deps(deps "" ${deps})
  set(runner ${area}_tests)
  add_executable(${runner} ${sources})
  kestro_warnings(${runner})
  _kestro_test_code(${runner} "")
  _kestro_unity(${runner})
  target_link_options(${runner} PRIVATE -no-pie LINKER:--as-needed)
  target_link_libraries(${runner} PRIVATE kestro_${area} ${deps} kestro_build_paths GTest::gmock GTest::gtest_main)
  kestro_test_suites(${runner} PREFIX "${area}." LABELS "${area}" ONLY ${tests})
endfunction()

function(kestro_finalize_areas)
  get_property(areas GLOBAL PROPERTY KESTRO_AREAS)
  get_property(test_libraries GLOBAL PROPERTY KESTRO_TEST_LIBRARIES)
  foreach(name IN LISTS test_libraries)
    _kestro_make_test_library(${name} "" target)
  endforeach()
  # The sanitizer builds check everything the plain build's tests would and more, so an area's
  # tests are compiled and run once per sanitizer it has, and plain only when it has none. The plain
  # library is what the program links; the application's own tests run it.
  foreach(area IN LISTS areas)
    get_property(sans GLOBAL PROPERTY KESTRO_AREA_${area}_SANITIZE)
    if(sans AND KESTRO_SANITIZER_TESTS)
      _kestro_make_area(${area} "" "" OFF)
    else()
      _kestro_make_area(${area} "" "" ON)
    endif()
  endforeach()
  if(KESTRO_SANITIZER_TESTS)
    foreach(area IN LISTS areas)
      get_property(sans GLOBAL PROPERTY KESTRO_AREA_${area}_SANITIZE)
      foreach(san IN LISTS sans)
        _kestro_make_area(${area} "_${san}" "${KESTRO_SAN_${san}_FLAGS}" ON)
      endforeach()
      get_property(plain GLOBAL PROPERTY KESTRO_AREA_${area}_PLAIN_SOURCES)
      if(sans AND plain)
        _kestro_make_plain_runner(${area})
      endif()
    endforeach()
  endif()
endfunction()

# kestro_subdirectories(<names>...) - add_subdirectory for each name, unless the build was limited
# with -DKESTRO_ONLY="base/json;src/storage" (folders relative to the root; tests/ folders follow
# their source folder). base/core and base/time are always built. Meant for working on one module
# while neighbours are half-written.
function(kestro_subdirectories)
  file(RELATIVE_PATH here "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "^tests/?" "" here "${here}")
  foreach(name IN LISTS ARGN)
    if(here)
      set(rel "${here}/${name}")
    else()
      set(rel "${name}")
    endif()
    set(keep ON)
    if(KESTRO_ONLY AND NOT rel MATCHES "^base/(core|time)$")
      set(keep OFF)
      foreach(allowed IN LISTS KESTRO_ONLY)
        if(rel STREQUAL allowed OR allowed MATCHES "^${rel}/" OR rel MATCHES "^${allowed}/")
          set(keep ON)
        endif()
      endforeach()
    endif()
    if(keep)
      add_subdirectory(${name})
    endif()
  endforeach()
endfunction()
