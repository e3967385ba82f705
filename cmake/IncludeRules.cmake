# The include-rules check: each area's files include only headers of the area itself and of the
# areas it lists in DEPENDS (see kestro_area in Kestro.cmake). Called from the top-level
# CMakeLists.txt once every area has registered:
#
#   include(cmake/IncludeRules.cmake)
#   kestro_include_rules_check()
#
# It reads these global properties:
#   KESTRO_AREAS, KESTRO_AREA_<area>_FOLDERS, _DEPENDS, _SOURCES, _DESCRIPTION and _ROOMS, and
#                             KESTRO_ROOM_<area>_<room>_FOLDER, _DEPENDS and _DESCRIPTION (set by
#                             kestro_area and kestro_room in Kestro.cmake);
#   KESTRO_APP_OBJECT_AREAS   the areas that may include framework/app.h (besides the framework);
#   KESTRO_INCLUDE_PROVIDERS  "<include prefix>=<target>" entries for headers that a target
#                             generates or ships, e.g. ui/embedded_assets.h=kestro_ui_assets; only
#                             areas that list the target in DEPENDS may include them.
# and writes them as ${CMAKE_BINARY_DIR}/include_rules.json for tools/include-rules/check_includes.py,
# which ctest runs as build.include_rules; it also holds the layer table of
# docs/adding-a-subsystem.md to the areas' declarations. build.include_rules_catches_a_wrong_include
# runs the checker's own tests, against that manifest too.

# Headers only some areas may include, and the global property naming those areas.
set(KESTRO_RESTRICTED_HEADERS "framework/app.h=KESTRO_APP_OBJECT_AREAS")

function(_kestro_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(_kestro_json_list out)
  set(items)
  foreach(item IN LISTS ARGN)
    _kestro_json_string(quoted "${item}")
    list(APPEND items "${quoted}")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

# Paths below the source tree, relative to it; generated files (in the build tree or elsewhere)
# are left out.
function(_kestro_source_tree_paths out)
  set(result)
  foreach(path IN LISTS ARGN)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_source)
    set(in_build OFF)
    if(NOT CMAKE_BINARY_DIR STREQUAL PROJECT_SOURCE_DIR)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" NORMALIZE in_build)
    endif()
    if(in_source AND NOT in_build)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${path}")
      if(rel STREQUAL "")
        set(rel .)
      endif()
      list(APPEND result "${rel}")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(kestro_include_rules_check)
  get_property(areas GLOBAL PROPERTY KESTRO_AREAS)
  set(entries)
  foreach(area IN LISTS areas)
    get_property(folders GLOBAL PROPERTY KESTRO_AREA_${area}_FOLDERS)
    get_property(depends GLOBAL PROPERTY KESTRO_AREA_${area}_DEPENDS)
    get_property(sources GLOBAL PROPERTY KESTRO_AREA_${area}_SOURCES)
    get_property(description GLOBAL PROPERTY KESTRO_AREA_${area}_DESCRIPTION)
    _kestro_source_tree_paths(folders ${folders})
    _kestro_source_tree_paths(sources ${sources})
    _kestro_json_string(name "${area}")
    _kestro_json_list(folders ${folders})
    _kestro_json_list(depends ${depends})
    _kestro_json_list(sources ${sources})
    _kestro_json_string(description "${description}")
    get_property(room_names GLOBAL PROPERTY KESTRO_AREA_${area}_ROOMS)
    set(rooms)
    foreach(room IN LISTS room_names)
      get_property(room_folder GLOBAL PROPERTY KESTRO_ROOM_${area}_${room}_FOLDER)
      get_property(room_depends GLOBAL PROPERTY KESTRO_ROOM_${area}_${room}_DEPENDS)
      get_property(room_description GLOBAL PROPERTY KESTRO_ROOM_${area}_${room}_DESCRIPTION)
      _kestro_source_tree_paths(room_folder ${room_folder})
      _kestro_json_string(room_name "${room}")
      _kestro_json_string(room_folder "${room_folder}")
      _kestro_json_list(room_depends ${room_depends})
      _kestro_json_string(room_description "${room_description}")
      list(APPEND rooms "${room_name}: {\"folder\": ${room_folder}, \"depends\": ${room_depends}, \"description\": ${room_description}}")
    endforeach()
    list(JOIN rooms ",\n        " rooms)
    list(APPEND entries
      "    ${name}: {\n      \"folders\": ${folders},\n      \"depends\": ${depends},\n      \"sources\": ${sources},\n      \"rooms\": {${rooms}},\n      \"description\": ${description}}")
  endforeach()
  list(JOIN entries ",\n" areas_json)

  set(entries)
  foreach(entry IN LISTS KESTRO_RESTRICTED_HEADERS)
    string(REGEX MATCH "^([^=]+)=(.+)$" _ "${entry}")
    get_property(allowed GLOBAL PROPERTY ${CMAKE_MATCH_2})
    _kestro_json_string(header "${CMAKE_MATCH_1}")
    _kestro_json_list(allowed ${allowed})
    list(APPEND entries "    ${header}: ${allowed}")
  endforeach()
  list(JOIN entries ",\n" restricted_json)

  get_property(providers GLOBAL PROPERTY KESTRO_INCLUDE_PROVIDERS)
  set(entries)
  foreach(entry IN LISTS providers)
    if(NOT entry MATCHES "^([^=]+)=(.+)$")
      message(FATAL_ERROR "KESTRO_INCLUDE_PROVIDERS: '${entry}' is not <include prefix>=<target>")
    endif()
    _kestro_json_string(prefix "${CMAKE_MATCH_1}")
    _kestro_json_string(target "${CMAKE_MATCH_2}")
    list(APPEND entries "    ${prefix}: ${target}")
  endforeach()
  list(JOIN entries ",\n" providers_json)

  # A build limited with KESTRO_ONLY registers only some areas.
  if(KESTRO_ONLY)
    set(complete false)
  else()
    set(complete true)
  endif()
  set(manifest ${CMAKE_BINARY_DIR}/include_rules.json)
  file(WRITE ${manifest} "{\n  \"areas\": {\n${areas_json}\n  },\n"
    "  \"restricted\": {\n${restricted_json}\n  },\n"
    "  \"providers\": {\n${providers_json}\n  },\n"
    "  \"complete\": ${complete}\n}\n")

  find_program(KESTRO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  set(tool_dir ${PROJECT_SOURCE_DIR}/tools/include-rules)
  add_test(NAME build.include_rules
    COMMAND ${KESTRO_PYTHON3} ${tool_dir}/check_includes.py
            --manifest ${manifest} --root ${PROJECT_SOURCE_DIR}
            --guide ${PROJECT_SOURCE_DIR}/docs/adding-a-subsystem.md)
  add_test(NAME build.include_rules_catches_a_wrong_include
    COMMAND ${KESTRO_PYTHON3} ${tool_dir}/check_includes_test.py --manifest ${manifest})
  # Each takes seconds; the limit is a hang guard.
  set_tests_properties(build.include_rules build.include_rules_catches_a_wrong_include
    PROPERTIES LABELS "lint" TIMEOUT 120)
endfunction()
