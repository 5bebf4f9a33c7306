# Helpers that keep each folder's CMakeLists.txt to a few lines.
#
#   vs_library(NAME SOURCES a.cc ... DEPS vs::x ... PRIVATE_DEPS ...)
#     A static library vs_NAME with the alias vs::NAME. Without SOURCES it is an
#     INTERFACE library (header-only templates). Its headers are included as
#     "folder/header.h" from the repository root.
#   vs_test(NAME SOURCES a_test.cc ... DEPS ... LABELS unit|concurrent|e2e)
#     A GoogleTest binary registered with CTest, one label per test; built
#     with VS_TESTS.
#   vs_fuzzer(NAME SOURCES f.cc DEPS ...)
#     A libFuzzer target, built only with VS_FUZZ under clang.
#   vs_benchmark(NAME SOURCES b.cc DEPS ...)
#     A Google Benchmark binary, built with VS_BENCH; not a test.

function(vs_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_SOURCES)
    add_library(vs_${name} STATIC ${L_SOURCES})
    target_include_directories(vs_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(vs_${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(vs_${name} INTERFACE)
    target_include_directories(vs_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(vs_${name} INTERFACE ${L_DEPS})
  endif()
  add_library(vs::${name} ALIAS vs_${name})
endfunction()

function(vs_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT VS_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)  # one label: a list here would split into key/value pairs
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${T_LABELS})
endfunction()

function(vs_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS;CORPUS;RUNS" ${ARGN})
  if(NOT VS_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  # A short, fixed-length run over the kept corpus; new inputs go to a scratch
  # folder so the repository's corpus stays as committed.
  add_test(NAME fuzz.${name}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   $<TARGET_FILE:${name}> -runs=${F_RUNS} -seed=1
                   ${CMAKE_CURRENT_BINARY_DIR}/${name}_scratch ${F_CORPUS})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}_scratch)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()

function(vs_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VS_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

#   vs_tests(PREFIX STEMS a_test b_concurrent_test ... DEPS ...)
#     One vs_test binary PREFIX_STEM per test file STEM.cc, labelled by its
#     suffix: *_concurrent_test "concurrent" (it also runs under
#     ThreadSanitizer), *_e2e_test "e2e", every other "unit".
function(vs_tests prefix)
  cmake_parse_arguments(T "" "" "STEMS;DEPS" ${ARGN})
  foreach(stem IN LISTS T_STEMS)
    if(stem MATCHES "_concurrent_test$")
      set(label concurrent)
    elseif(stem MATCHES "_e2e_test$")
      set(label e2e)
    else()
      set(label unit)
    endif()
    vs_test(${prefix}_${stem} SOURCES ${stem}.cc DEPS ${T_DEPS} LABELS ${label})
  endforeach()
endfunction()
