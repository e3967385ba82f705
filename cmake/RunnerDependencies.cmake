# The runner-dependencies check: the test runners of the areas below are linked, and so load,
# none of the libraries named for them, directly or through another library. An area that says
# here what it is free of stays so: a dependency that brings one of them in fails
# build.runner_dependencies (tools/runner-dependencies/check_runner_dependencies.py).
#
# One line per area: the starts of the library names (sonames) its runners must not link. Every
# runner the build makes for the area is checked (<area>_tests, <area>_tests_asan, _tsan), and
# every area that has a runner must have its line (the configuration stops otherwise).

function(kestro_runner_forbids area)
  set_property(GLOBAL APPEND PROPERTY KESTRO_RUNNER_CHECKED_AREAS ${area})
  set_property(GLOBAL APPEND PROPERTY KESTRO_RUNNER_FORBIDDEN_${area} ${ARGN})
endfunction()

# GTK, GDK, WebKit and JavaScriptCore: the window stack that only the framework and the areas
# above it link (GTK with the native capture library too).
set(KESTRO_WINDOW_STACK libgtk libgdk libwebkit libjavascriptcore)
# The web view alone: what the framework brings and the native layer does not.
set(KESTRO_WEB_VIEW libwebkit libjavascriptcore)
# The native layer's media libraries, each in its own part: text recognition, PDF text, system audio.
set(KESTRO_NATIVE_RECOGNITION libtesseract liblept)
set(KESTRO_NATIVE_PDF libpoppler)
set(KESTRO_NATIVE_AUDIO libpulse)
set(KESTRO_NATIVE_MEDIA ${KESTRO_NATIVE_RECOGNITION} ${KESTRO_NATIVE_PDF} ${KESTRO_NATIVE_AUDIO})

# The kit, the protocol, and the areas below the framework: neither the window stack nor the media.
foreach(area base files http_client ipc telemetry storage settings context documents ai_contract account platform
        ai cloud_actions)
  kestro_runner_forbids(${area} ${KESTRO_WINDOW_STACK} ${KESTRO_NATIVE_MEDIA})
endforeach()
# The Listen pipeline: system audio only.
kestro_runner_forbids(voice ${KESTRO_WINDOW_STACK} ${KESTRO_NATIVE_RECOGNITION} ${KESTRO_NATIVE_PDF})
# The Listen answers: the Listen pipeline's system audio; the documents they read come through the
# document cache, whose PDFs the application reads in a worker process.
kestro_runner_forbids(listen_answers ${KESTRO_WINDOW_STACK} ${KESTRO_NATIVE_RECOGNITION} ${KESTRO_NATIVE_PDF})
# Capture answers: capture (GTK), recognition and PDF text, no audio and no web view.
kestro_runner_forbids(capture_answers ${KESTRO_WEB_VIEW} ${KESTRO_NATIVE_AUDIO})
# The native layer's own tests: every part, no web view.
kestro_runner_forbids(native ${KESTRO_WEB_VIEW})
# The framework and the areas over it that use no native media, the windows among them: their
# tests run on the fake desktop without the shell, and the warm-up of text recognition reaches
# them as a port the shell fills.
foreach(area framework host appconfig updater windows)
  kestro_runner_forbids(${area} ${KESTRO_NATIVE_MEDIA})
endforeach()
# The composition root links every area, and the tests of appearance run in the whole shell:
# checked for nothing, listed so that no area is forgotten.
kestro_runner_forbids(shell)
kestro_runner_forbids(appearance)

function(kestro_runner_dependencies_check)
  get_property(areas GLOBAL PROPERTY KESTRO_RUNNER_CHECKED_AREAS)
  get_property(all_areas GLOBAL PROPERTY KESTRO_AREAS)
  foreach(area IN LISTS all_areas)
    foreach(runner ${area}_tests ${area}_tests_asan ${area}_tests_tsan)
      if(TARGET ${runner} AND NOT area IN_LIST areas)
        message(FATAL_ERROR "${runner}: the area ${area} has no line in cmake/RunnerDependencies.cmake")
      endif()
    endforeach()
  endforeach()
  set(args)
  foreach(area IN LISTS areas)
    get_property(forbidden GLOBAL PROPERTY KESTRO_RUNNER_FORBIDDEN_${area})
    if(NOT forbidden)
      continue()
    endif()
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
