# murel_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS unit|integration|e2e] [TIMEOUT s])
# One GoogleTest executable per module; each test case is registered with CTest.
include(GoogleTest)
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
    MUREL_SHARED_FIXTURES="${MUREL_SHARED_FIXTURES}"
    MUREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MUREL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    MUREL_PROGRAM_DIR="${MUREL_PROGRAM_DIR}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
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
