# The application's libraries checked by Clang too, so that code only GCC accepts fails the build.
# Checked only, never compiled to code: each of an area's compilation units goes through Clang's
# whole front end (templates instantiated, coroutines checked) with -fsyntax-only, in the same
# groups of files as the area's unity build, with the same warnings and -Werror. The checks are
# steps of the main build, scheduled among its compiles (`kestro_clang_check`, part of `all`); a
# check runs again when a file it reads changes (Clang writes the dependencies). Debian 12's clang
# 14 cannot compile the coroutine kit (no __builtin_source_location, which libstdc++'s
# std::source_location needs); clang 16 can.
#
# The check also runs Clang's thread-safety analysis (-Wthread-safety, an error like every other
# warning): members annotated KESTRO_GUARDED_BY are proven to be touched only under their lock
# (base/core/thread_annotations.h, base/core/thread_mutex.h). GCC has no such analysis; the
# annotations are empty there.
#
# kestro_clang_build() - call once every area is declared (after kestro_finalize_areas).
function(kestro_clang_build)
  if(KESTRO_ONLY)
    return()  # a build limited to some folders is for work on them
  endif()
  find_program(KESTRO_CLANGXX_16 NAMES clang++-16)
  if(NOT KESTRO_CLANGXX_16)
    message(FATAL_ERROR "clang-16 is needed for the Clang check (scripts/bootstrap installs it; "
                        "-DKESTRO_CLANG_BUILD=OFF leaves it out)")
  endif()
  get_property(areas GLOBAL PROPERTY KESTRO_AREAS)
  get_property(alone GLOBAL PROPERTY KESTRO_NO_UNITY)
  set(folder ${CMAKE_BINARY_DIR}/clang-check)
  # Our own folders are searched with -I, every other one (GLib, GTK, whisper.cpp...) with -isystem,
  # as the GCC build does, so that warnings in others' headers do not fail the check.
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" source_pattern "${PROJECT_SOURCE_DIR}")
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" binary_pattern "${CMAKE_BINARY_DIR}")
  set(own_folders "^(${source_pattern}|${binary_pattern}/generated)$")
  # The compiler's own folders (/usr/include...) stay where it looks for them by itself: named
  # again, they would break the standard library's #include_next.
  set(implicit)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" dir_pattern "${dir}")
    list(APPEND implicit "${dir_pattern}")
  endforeach()
  list(JOIN implicit "|" implicit)
  set(implicit_folders "^(${implicit})/?$")
  set(all_stamps)
  foreach(area IN LISTS areas)
    get_property(sources GLOBAL PROPERTY KESTRO_AREA_${area}_SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    set(target kestro_${area})
    # The units: the unity build's groups of files, and each file the unity build leaves alone.
    set(units)
    set(group)
    set(index 0)
    foreach(source IN LISTS sources)
      # A file with definitions of its own is a unit alone, as in the unity build.
      get_source_file_property(own_definitions ${source} COMPILE_DEFINITIONS)
      if(KESTRO_UNITY AND NOT source IN_LIST alone AND NOT own_definitions)
        list(APPEND group "${source}")
        list(LENGTH group size)
        if(size EQUAL KESTRO_UNITY_BATCH)
          list(JOIN group "|" joined)
          list(APPEND units "${joined}")
          set(group)
        endif()
      else()
        list(APPEND units "${source}")
      endif()
    endforeach()
    if(group)
      list(JOIN group "|" joined)
      list(APPEND units "${joined}")
    endif()

    set(includes "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
    set(definitions "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
    set(own "$<FILTER:${includes},INCLUDE,${own_folders}>")
    set(others "$<FILTER:$<FILTER:${includes},EXCLUDE,${own_folders}>,EXCLUDE,${implicit_folders}>")
    set(stamps)
    foreach(unit IN LISTS units)
      string(REPLACE "|" ";" files "${unit}")
      set(unit_definitions)
      if(NOT unit MATCHES "\\|")
        get_source_file_property(unit_definitions ${unit} COMPILE_DEFINITIONS)
        if(NOT unit_definitions)
          set(unit_definitions)
        endif()
        list(TRANSFORM unit_definitions PREPEND "-D")
      endif()
      set(text "")
      foreach(file IN LISTS files)
        # Named from the top of the tree, so that the unit reads the same in every clone and the
        # compiler cache serves them all.
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
        string(APPEND text "#include \"${relative}\"\n")
      endforeach()
      set(unit_file ${folder}/${area}/unit_${index}.cpp)
      file(CONFIGURE OUTPUT ${unit_file} CONTENT "${text}" @ONLY)
      set(stamp ${folder}/${area}/unit_${index}.stamp)
      add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${KESTRO_CLANGXX_16} -std=c++20 -fsyntax-only -Wall -Wextra -Wthread-safety -Werror -pthread
                # The definitions are the GCC build's: Asio is told here what it is told under
                # clang (see cmake/Dependencies.cmake).
                -DASIO_HAS_CO_AWAIT=1
                "$<$<BOOL:${own}>:-I$<JOIN:${own},;-I>>"
                "$<$<BOOL:${others}>:-isystem;$<JOIN:${others},;-isystem;>>"
                "$<$<BOOL:${definitions}>:-D$<JOIN:${definitions},;-D>>" ${unit_definitions}
                -MD -MF ${stamp}.d -MT ${stamp} ${unit_file}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${unit_file}
        DEPFILE ${stamp}.d
        COMMENT "Checking ${area} (unit ${index}) with Clang"
        COMMAND_EXPAND_LISTS
        VERBATIM)
      list(APPEND stamps ${stamp})
      math(EXPR index "${index} + 1")
    endforeach()
    # After the area's own library: the files it generates (the version, the deployment values,
    # the embedded pages) are then in place.
    add_custom_target(kestro_clang_check_${area} DEPENDS ${stamps})
    add_dependencies(kestro_clang_check_${area} ${target})
    list(APPEND all_stamps kestro_clang_check_${area})
  endforeach()
  add_custom_target(kestro_clang_check ALL)
  add_dependencies(kestro_clang_check ${all_stamps})

  # The analysis itself: small classes over ThreadMutex and ThreadSharedMutex compile clean, and
  # each fault in them (a guarded member read without the lock, written after letting go of it or
  # under a read lock, a function that needs the lock called without it) fails with the
  # analysis's finding.
  set(sample ${PROJECT_SOURCE_DIR}/tests/base/core/thread_safety_check.cpp)
  set(findings "requires holding mutex 'mutex_'")
  foreach(fault 0 1 2 3 4 5)
    add_test(NAME build.thread_safety.case_${fault}
      COMMAND ${KESTRO_CLANGXX_16} -std=c++20 -fsyntax-only -Wall -Wextra -Wthread-safety -Werror
              -I${PROJECT_SOURCE_DIR} -DKESTRO_FAULT=${fault} ${sample})
    if(fault EQUAL 0)
      set_tests_properties(build.thread_safety.case_${fault} PROPERTIES LABELS "lint" TIMEOUT 60)
    else()
      set_tests_properties(build.thread_safety.case_${fault} PROPERTIES LABELS "lint" TIMEOUT 60
        PASS_REGULAR_EXPRESSION "${findings}")
    endif()
  endforeach()
endfunction()
