# The direction between rooms, checked when the build is configured: every
# project include of a room's sources (its tests, fuzzers and test helpers
# included) must name the room itself or one it may use. An include against
# the direction stops the configuration with the file and line, so the
# structure drawn in the README's layout table cannot drift.
#
#   vs_room(DIR USES DIR ... TESTS_USE DIR ...)
#                               declares a room, the rooms it may use, and
#                               the further rooms its tests may use (files
#                               named *_test.cc, *_fuzzer.cc, *_bench.cc or
#                               test_*: test helpers, harnesses, fakes)
#   vs_check_layout()           checks every declared room's sources
#
# A room is a folder; a sub-folder without a vs_room of its own (internal/,
# a fuzz corpus) belongs to it. Headers are named from the repository root,
# so an include's room is the longest declared folder that prefixes it.

set(VS_ROOMS "" CACHE INTERNAL "")

function(vs_room dir)
  cmake_parse_arguments(R "" "" "USES;TESTS_USE" ${ARGN})
  set(VS_ROOMS ${VS_ROOMS} ${dir} CACHE INTERNAL "")
  set(VS_ROOM_USES_${dir} ${R_USES} CACHE INTERNAL "")
  set(VS_ROOM_TESTS_USE_${dir} ${R_USES} ${R_TESTS_USE} CACHE INTERNAL "")
endfunction()

# Sets `out` to the declared room that holds `path` (a folder or file path
# relative to the repository root), or "" when none does.
function(vs_room_of path out)
  set(best "")
  set(bestLength 0)
  foreach(room IN LISTS VS_ROOMS)
    string(FIND "${path}/" "${room}/" at)
    string(LENGTH "${room}" length)
    if(at EQUAL 0 AND length GREATER bestLength)
      set(best ${room})
      set(bestLength ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

function(vs_check_layout)
  set(problems "")
  foreach(room IN LISTS VS_ROOMS)
    file(GLOB_RECURSE sources RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${room}/*.h ${PROJECT_SOURCE_DIR}/${room}/*.cc)
    foreach(source IN LISTS sources)
      # A changed include is checked at the next build, not only at the next
      # configuration.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${source})
      get_filename_component(folder ${source} DIRECTORY)
      vs_room_of(${folder} owner)
      if(NOT owner STREQUAL room)
        continue()  # a sub-room's file, checked there
      endif()
      get_filename_component(name ${source} NAME)
      set(allowed ${VS_ROOM_USES_${room}})
      if(name MATCHES "(_test|_fuzzer|_bench)\\.cc$|^test_")
        set(allowed ${VS_ROOM_TESTS_USE_${room}})
      endif()
      file(STRINGS ${PROJECT_SOURCE_DIR}/${source} includes REGEX "^#include \"[^\"]+\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
        get_filename_component(headerFolder ${header} DIRECTORY)
        if(headerFolder STREQUAL "")
          continue()  # a library's own header ("gtest/gtest.h" has a folder; "re2.h" would not)
        endif()
        vs_room_of(${headerFolder} used)
        if(used STREQUAL "" OR used STREQUAL room)
          continue()  # not a project header, or the room's own
        endif()
        if(NOT used IN_LIST allowed)
          string(APPEND problems "\n  ${source}: ${room}/ may not use ${used}/ (#include \"${header}\")")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "includes against the direction between rooms (cmake/VsLayout.cmake):${problems}")
  endif()
endfunction()
