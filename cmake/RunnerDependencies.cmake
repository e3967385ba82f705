# The runner-dependencies check: the test runners of the areas below are linked, and so load,
# none of the libraries named for them, directly or through another library. An area that says
# here what it is free of stays so: a dependency that brings one of them in fails
# build.runner_dependencies (tools/runner-dependencies/check_runner_dependencies.py).
#
# One line per area: the starts of the library names (sonames) its runners must not link. Every
# runner the build makes for the area is checked (<area>_tests, <area>_tests_asan, _tsan).

function(kestro_runner_forbids area)
  set_property(GLOBAL APPEND PROPERTY KESTRO_RUNNER_CHECKED_AREAS ${area})
  set_property(GLOBAL APPEND PROPERTY KESTRO_RUNNER_FORBIDDEN_${area} ${ARGN})
endfunction()

# GTK, GDK, WebKit and JavaScriptCore: the window stack that only the framework and the areas
# above it link.
set(KESTRO_WINDOW_STACK libgtk libgdk libwebkit libjavascriptcore)

kestro_runner_forbids(storage ${KESTRO_WINDOW_STACK})
kestro_runner_forbids(settings ${KESTRO_WINDOW_STACK})
kestro_runner_forbids(context ${KESTRO_WINDOW_STACK})
# Text recognition, PDF text and system audio: the native layer's libraries, which the account
# transport and the account features, which voice, cloud actions and answers build on, do without.
set(KESTRO_NATIVE_MEDIA libtesseract libpoppler libpulse)
kestro_runner_forbids(account ${KESTRO_WINDOW_STACK} ${KESTRO_NATIVE_MEDIA})
kestro_runner_forbids(platform ${KESTRO_NATIVE_MEDIA})

function(kestro_runner_dependencies_check)
  get_property(areas GLOBAL PROPERTY KESTRO_RUNNER_CHECKED_AREAS)
  set(args)
  foreach(area IN LISTS areas)
    get_property(forbidden GLOBAL PROPERTY KESTRO_RUNNER_FORBIDDEN_${area})
    list(JOIN forbidden "," prefixes)
    foreach(runner ${area}_tests ${area}_tests_asan ${area}_tests_tsan)
      if(TARGET ${runner})
        list(APPEND args "$<TARGET_FILE:${runner}>=${prefixes}")
      endif()
    endforeach()
  endforeach()
  if(NOT args)
    return()  # a build limited with KESTRO_ONLY may have none of the runners
  endif()
  find_program(KESTRO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  add_test(NAME build.runner_dependencies
    COMMAND ${KESTRO_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/runner-dependencies/check_runner_dependencies.py
            ${args})
  set_tests_properties(build.runner_dependencies PROPERTIES LABELS "lint" TIMEOUT 120)
endfunction()
