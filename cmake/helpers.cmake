# murel_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS unit|integration|e2e] [TIMEOUT s]
#            [WRAPPER <command...>])
# One GoogleTest executable per module; each test case is registered with CTest (a program of unit
# tests alone: in MUREL_TEST_SHARDS parts, see below). In the Windows test
# build (tests/win32, which sets MUREL_WINE_RUNNER) the program is registered whole, run under Wine,
# with the label win32 added; the paths it is given are then Windows paths (MUREL_TEST_*_DIR). A
# WRAPPER command of the build machine runs the program there (it starts what the program needs).
include(GoogleTest)
set(MUREL_TEST_FIXTURES_DIR ${MUREL_SHARED_FIXTURES})
set(MUREL_TEST_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(MUREL_TEST_BINARY_DIR ${CMAKE_BINARY_DIR})
set(MUREL_TEST_PROGRAM_DIR ${MUREL_PROGRAM_DIR})
set(MUREL_TEST_SHARDS 4 CACHE STRING "parts a program of unit tests runs in (1: a process per test)")
# murel_test_own_code(<target> [<source>...]): a test program's own code does little work and is
# built in every tree, so it is not optimised: -O0 compiles it in half the time of -O1 under
# AddressSanitizer (and a fifth less elsewhere). The given sources only, else the whole target. The
# libraries it tests, and the test support that does real work (tests/support, a test's frame
# judging), keep their tree's level. MinGW-w64's g++ 12 at -O0 emits std::type_info's inline
# operator== as a definition of its own, which then clashes with the static libstdc++'s: the Windows
# tree stays at -O1.
function(murel_test_own_code target)
  set(level -O0)
  if(WIN32)
    set(level -O1)
  endif()
  if(ARGN)
    set_property(SOURCE ${ARGN} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${level})
  else()
    target_compile_options(${target} PRIVATE ${level})
  endif()
endfunction()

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
  murel_test_own_code(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} murel_test_paths GTest::gtest GTest::gmock GTest::gtest_main
    Threads::Threads)
  if(t_skipped)
    return()
  endif()
  if(MUREL_WINE_RUNNER)
    add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} ${MUREL_WINE_RUNNER} $<TARGET_FILE:${T_NAME}>)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "win32;${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  else()
    # A program of unit tests alone runs whole, in a few parts (GoogleTest's shards), a process
    # each, rather than one process per test: a process of a sanitizer's build, with the desktop
    # libraries, takes about a processor-second only to start and end. A failing test is named in
    # its part's output. Tests with servers, desktops or processes of their own keep a process each.
    set(t_whole ON)
    foreach(label ${T_LABELS})
      if(NOT label MATCHES "^(unit|tsan)$")
        set(t_whole OFF)
      endif()
    endforeach()
    if(t_whole AND MUREL_TEST_SHARDS GREATER 1)
      foreach(index RANGE 1 ${MUREL_TEST_SHARDS})
        math(EXPR shard "${index} - 1")
        set(part ${MUREL_TEST_PREFIX}${T_NAME}.${index}of${MUREL_TEST_SHARDS})
        add_test(NAME ${part} COMMAND ${T_NAME})
        set_tests_properties(${part} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 900
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${MUREL_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
      endforeach()
      if(TARGET murel_tests)
        add_dependencies(murel_tests ${T_NAME})
      endif()
      return()
    endif()
    # The labels reach each discovered test through three layers of list parsing (this call, the
    # discovery script, the generated tests file); unescaped, every label after the first would be
    # read as a property name. Seven backslashes before each separator survive as one list.
    string(REPEAT "\\" 7 t_escape)
    string(REPLACE ";" "${t_escape};" t_labels "${T_LABELS}")
    # Listing a program's tests may wait long for the processor on a busy machine (a sanitizer's
    # start-up above all): give it a minute, not the default five seconds.
    # Tests that start servers, desktops or the engine take seconds each: a run starts them before
    # the quick ones (ctest starts the costliest first).
    set(t_cost 0)
    if("e2e" IN_LIST T_LABELS OR "integration" IN_LIST T_LABELS)
      set(t_cost 20)
    endif()
    gtest_discover_tests(${T_NAME}
      TEST_PREFIX "${MUREL_TEST_PREFIX}"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${t_labels}" TIMEOUT ${T_TIMEOUT} COST ${t_cost})
  endif()
  if(TARGET murel_tests)
    add_dependencies(murel_tests ${T_NAME})
  endif()
endfunction()

# murel_bench(NAME <name> SOURCES <files...> [LIBS <targets...>])
function(murel_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} murel_test_paths benchmark::benchmark Threads::Threads)
endfunction()

# murel_test_paths_library(): the library `murel_test_paths` that tells tests and benchmarks where
# this tree keeps things (tests/support/test_paths.h). The folders and files are written into one
# small generated source file of the tree alone, so no other object depends on where the checkout
# lies and a new checkout finds every test object in the compiler cache. Called once per tree, after
# MUREL_TEST_*_DIR are final; a file of a target the tree does not have reads as "".
function(murel_test_paths_library)
  set(file ${CMAKE_BINARY_DIR}/test-paths/test_paths.cpp)
  set(content "// Generated by cmake/helpers.cmake: where this build tree keeps things.\n")
  string(APPEND content "#include \"test_paths.h\"\n\nnamespace murel::test {\n\n")
  foreach(entry
      "shared_fixtures|${MUREL_TEST_FIXTURES_DIR}"
      "source_dir|${MUREL_TEST_SOURCE_DIR}"
      "binary_dir|${MUREL_TEST_BINARY_DIR}"
      "program_dir|${MUREL_TEST_PROGRAM_DIR}"
      "test_model|$<$<TARGET_EXISTS:murel_test_model>:$<TARGET_PROPERTY:murel_test_model,MUREL_FILE>>"
      "receiver_program|$<$<TARGET_EXISTS:murel_receiver>:$<TARGET_FILE:murel_receiver>>"
      "stop_page_extension|$<$<TARGET_EXISTS:murel_test_stop_page>:$<TARGET_FILE_DIR:murel_test_stop_page>>"
      "end_page_library|$<$<TARGET_EXISTS:murel_test_end_page>:$<TARGET_FILE:murel_test_end_page>>"
      "webkit_floor|$<$<TARGET_EXISTS:webkit_floor>:$<TARGET_FILE:webkit_floor>>"
      "modelgen|$<$<TARGET_EXISTS:murel_modelgen>:$<TARGET_FILE:murel_modelgen>>")
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} name)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${entry}" ${bar} -1 value)
    string(APPEND content "const char* ${name}() { return R\"murel(${value})murel\"; }\n")
  endforeach()
  string(APPEND content "\n}  // namespace murel::test\n")
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
  add_library(murel_test_paths STATIC ${file})
  target_include_directories(murel_test_paths PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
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

# murel_unity_build(<folder>): every program and library declared in the folder and below compiles
# its C++ sources in batches, each one file that includes several (the standard library, JSON, fmt,
# the test framework and the other heavy headers are then compiled once per batch instead of once
# per file, and so are the templates they instantiate). The batch files include their sources by
# relative paths, so they are the same in every checkout. The program's files and the test files
# go into batches of their own. A file of the system layer (`*_win32.cpp`, `*_x11.cpp`, ...: the
# system headers define macros such as `None` or `ERROR` that would reach the files after it), a
# source with options of its own, a generated one, or one marked SKIP_UNITY_BUILD_INCLUSION is
# compiled alone; in the Windows tree a library's Windows files, which all include the same
# Windows headers, go into a batch of their own. The files of one batch share their file-local
# names, so two files of one library, or two test files of one program, must not declare the same
# one differently; and a program that links one file of a batch links the whole batch.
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
  if(NOT source_dir MATCHES "^${CMAKE_SOURCE_DIR}/(src|tests)(/|$)" OR MUREL_UNITY_BATCH LESS 2
      OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batched_src "")
  set(batched_tests "")
  set(batched_system "")
  set(kept "")
  foreach(source ${sources})
    if(source MATCHES "^\\$<")
      list(APPEND kept ${source})
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    if(path MATCHES "^${CMAKE_SOURCE_DIR}/tests/.*\\.(cpp|cc|cxx)$")
      set(group tests)
    elseif(path MATCHES "^${CMAKE_SOURCE_DIR}/src/.*\\.cpp$"
        AND NOT path MATCHES "_(win32|wasapi|winhttp|bcrypt|x11|gtk|pulse|linux|curl|openssl)\\.cpp$")
      set(group src)
    elseif(WIN32 AND path MATCHES "^${CMAKE_SOURCE_DIR}/src/.*_(win32|wasapi|winhttp|bcrypt)\\.cpp$")
      # In the Windows tree every one of them includes the same Windows headers: a batch of its own.
      set(group system)
    else()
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
      list(APPEND batched_${group} ${path})
    endif()
  endforeach()
  set(folder ${binary_dir}/CMakeFiles/${target}.dir)
  set(index 0)
  set(batch_files "")
  foreach(group src tests system)
    list(LENGTH batched_${group} count)
    if(count LESS 2)
      list(APPEND kept ${batched_${group}})
      continue()
    endif()
    set(content "")
    set(in_batch 0)
    foreach(path ${batched_${group}})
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
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(NOT batch_files)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batch_files})
  # A fixture in a test file's anonymous namespace is the base of the test classes GoogleTest makes
  # outside it; GCC warns of that in an included file (as it would in a header shared by several
  # files), but a batch includes each file once, so nothing is shared.
  set_source_files_properties(${batch_files} DIRECTORY ${source_dir} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
endfunction()
