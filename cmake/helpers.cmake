# murel_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS unit|integration|e2e] [TIMEOUT s])
# One GoogleTest executable per module; each test case is registered with CTest. In the Windows test
# build (tests/win32, which sets MUREL_WINE_RUNNER) the program is registered whole, run under Wine,
# with the label win32 added; the paths it is given are then Windows paths (MUREL_TEST_*_DIR).
include(GoogleTest)
set(MUREL_TEST_FIXTURES_DIR ${MUREL_SHARED_FIXTURES})
set(MUREL_TEST_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(MUREL_TEST_BINARY_DIR ${CMAKE_BINARY_DIR})
set(MUREL_TEST_PROGRAM_DIR ${MUREL_PROGRAM_DIR})
function(murel_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    MUREL_SHARED_FIXTURES="${MUREL_TEST_FIXTURES_DIR}"
    MUREL_SOURCE_DIR="${MUREL_TEST_SOURCE_DIR}"
    MUREL_BINARY_DIR="${MUREL_TEST_BINARY_DIR}"
    MUREL_PROGRAM_DIR="${MUREL_TEST_PROGRAM_DIR}")
  if(MUREL_WINE_RUNNER)
    add_test(NAME ${T_NAME} COMMAND ${MUREL_WINE_RUNNER} $<TARGET_FILE:${T_NAME}>)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "win32;${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  else()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# murel_bench(NAME <name> SOURCES <files...> [LIBS <targets...>])
function(murel_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${B_NAME} PRIVATE
    MUREL_SHARED_FIXTURES="${MUREL_SHARED_FIXTURES}"
    MUREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MUREL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    MUREL_PROGRAM_DIR="${MUREL_PROGRAM_DIR}")
endfunction()
