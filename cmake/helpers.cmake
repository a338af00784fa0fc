# murel_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS unit|integration|e2e] [TIMEOUT s]
#            [WRAPPER <command...>])
# One GoogleTest executable per module; each test case is registered with CTest. In the Windows test
# build (tests/win32, which sets MUREL_WINE_RUNNER) the program is registered whole, run under Wine,
# with the label win32 added; the paths it is given are then Windows paths (MUREL_TEST_*_DIR). A
# WRAPPER command of the build machine runs the program there (it starts what the program needs).
include(GoogleTest)
set(MUREL_TEST_FIXTURES_DIR ${MUREL_SHARED_FIXTURES})
set(MUREL_TEST_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(MUREL_TEST_BINARY_DIR ${CMAKE_BINARY_DIR})
set(MUREL_TEST_PROGRAM_DIR ${MUREL_PROGRAM_DIR})
function(murel_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Tests of a module with threads of its own also carry `tsan` (see cmake/sanitizers.cmake): the
  # folder of the first source, below tests/, lies in one of the listed folders.
  list(GET T_SOURCES 0 t_first)
  get_filename_component(t_first "${t_first}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(t_folder "${t_first}" DIRECTORY)
  file(RELATIVE_PATH t_folder ${CMAKE_SOURCE_DIR}/tests "${t_folder}")
  foreach(t_module ${MUREL_TSAN_MODULES})
    if(t_folder STREQUAL t_module OR t_folder MATCHES "^${t_module}/")
      list(APPEND T_LABELS tsan)
      break()
    endif()
  endforeach()
  # A sanitizer tree runs, under AddressSanitizer, the unit and integration tests and, under
  # ThreadSanitizer, those labelled `tsan`; the others are declared whole (so the caller may still
  # set their properties, and one may build them by hand) but neither built by default nor
  # registered.
  set(t_skipped "")
  if(MUREL_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST T_LABELS)
    set(t_skipped EXCLUDE_FROM_ALL)
  elseif(MUREL_SANITIZE AND NOT MUREL_SANITIZE STREQUAL "thread" AND "e2e" IN_LIST T_LABELS)
    set(t_skipped EXCLUDE_FROM_ALL)
  endif()
  add_executable(${T_NAME} ${t_skipped} ${T_SOURCES})
  # A test program's own code does little work and is built in every tree: -O1 compiles it in much
  # less time than -O2 (the libraries it tests keep their tree's level).
  target_compile_options(${T_NAME} PRIVATE -O1)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    MUREL_SHARED_FIXTURES="${MUREL_TEST_FIXTURES_DIR}"
    MUREL_SOURCE_DIR="${MUREL_TEST_SOURCE_DIR}"
    MUREL_BINARY_DIR="${MUREL_TEST_BINARY_DIR}"
    MUREL_PROGRAM_DIR="${MUREL_TEST_PROGRAM_DIR}")
  if(t_skipped)
    return()
  endif()
  if(MUREL_WINE_RUNNER)
    add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} ${MUREL_WINE_RUNNER} $<TARGET_FILE:${T_NAME}>)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "win32;${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  else()
    # The labels reach each discovered test through three layers of list parsing (this call, the
    # discovery script, the generated tests file); unescaped, every label after the first would be
    # read as a property name. Seven backslashes before each separator survive as one list.
    string(REPEAT "\\" 7 t_escape)
    string(REPLACE ";" "${t_escape};" t_labels "${T_LABELS}")
    # Listing a program's tests may wait long for the processor on a busy machine (a sanitizer's
    # start-up above all): give it a minute, not the default five seconds.
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${t_labels}" TIMEOUT ${T_TIMEOUT})
  endif()
  if(TARGET murel_tests)
    add_dependencies(murel_tests ${T_NAME})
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

# murel_add_subfolders(): adds each folder below the calling one that has a CMakeLists.txt, in the
# order of their names (bench/ and tools/: a folder a module's benchmarks or a program).
function(murel_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# murel_unity_build(<folder>): every test program and test library declared in the folder and below
# (under tests/) compiles its C++ sources in batches, each one file that includes several (the test
# framework, JSON and the other heavy headers are then compiled once per batch instead of once per
# file). The batch files include their sources by relative paths, so they are the same in every
# checkout. A source with options of its own, a generated one, or one marked
# SKIP_UNITY_BUILD_INCLUSION is compiled alone. The files of one test program share their
# file-local names in a batch, so two of them must not declare the same one differently.
set(MUREL_UNITY_BATCH 8 CACHE STRING "C++ sources per batch file (0 or 1: no batches)")
function(murel_unity_build folder)
  # Third-party projects built inside a tree (the engine's source, GoogleTest) keep their files.
  string(FIND "${folder}/" "${CMAKE_SOURCE_DIR}/" inside)
  if(NOT inside EQUAL 0 OR folder MATCHES "/\\.cache(/|$)")
    return()
  endif()
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    murel_unity_target(${target})
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(sub ${folders})
    murel_unity_build(${sub})
  endforeach()
endfunction()
function(murel_unity_target target)
  get_target_property(type ${target} TYPE)
  get_target_property(source_dir ${target} SOURCE_DIR)
  if(NOT source_dir MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)" OR MUREL_UNITY_BATCH LESS 2
      OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batched "")
  set(kept "")
  foreach(source ${sources})
    if(source MATCHES "^\\$<")
      list(APPEND kept ${source})
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    # The program's own files a test program or a Windows test library compiles keep their names
    # to themselves (each file's log name, its helpers).
    if(NOT path MATCHES "\\.(cpp|cc|cxx)$" OR NOT path MATCHES "^${CMAKE_SOURCE_DIR}/tests/")
      list(APPEND kept ${path})
      continue()
    endif()
    foreach(property GENERATED SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS COMPILE_DEFINITIONS
        INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} DIRECTORY ${source_dir} ${property})
      if(value)
        list(APPEND kept ${path})
        set(path "")
        break()
      endif()
    endforeach()
    if(path)
      list(APPEND batched ${path})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(folder ${binary_dir}/CMakeFiles/${target}.dir)
  set(index 0)
  set(batch_files "")
  set(content "")
  set(in_batch 0)
  foreach(path ${batched})
    file(RELATIVE_PATH relative ${folder} ${path})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL MUREL_UNITY_BATCH)
      file(CONFIGURE OUTPUT ${folder}/batch_${index}.cpp CONTENT "${content}")
      list(APPEND batch_files ${folder}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    file(CONFIGURE OUTPUT ${folder}/batch_${index}.cpp CONTENT "${content}")
    list(APPEND batch_files ${folder}/batch_${index}.cpp)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batch_files})
  # A fixture in a test file's anonymous namespace is the base of the test classes GoogleTest makes
  # outside it; GCC warns of that in an included file (as it would in a header shared by several
  # files), but a batch includes each file once, so nothing is shared.
  set_source_files_properties(${batch_files} DIRECTORY ${source_dir} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
endfunction()
