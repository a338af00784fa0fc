# cmake -P: builds whisper.cpp and ggml into PREFIX unless an earlier run did (PREFIX/done), then
# copies the libraries into DESTINATION (a tree's program folder) and touches STAMP. Trees of one
# checkout may run this at the same time: the first builds, the others wait for it.
#   SOURCE, PREFIX, BUILD_TYPE, GENERATOR, MAKE_PROGRAM, C_COMPILER, CXX_COMPILER,
#   VARIANTS (comma-separated), DESTINATION, STAMP
cmake_minimum_required(VERSION 3.25)
get_filename_component(parent ${PREFIX} DIRECTORY)
file(MAKE_DIRECTORY ${parent})
file(LOCK ${PREFIX}.lock GUARD PROCESS TIMEOUT 7200 RESULT_VARIABLE locked)
if(locked)
  message(FATAL_ERROR "cannot lock ${PREFIX}.lock: ${locked}")
endif()

if(NOT EXISTS ${PREFIX}/done)
  message(STATUS "Building whisper.cpp and ggml (${BUILD_TYPE}) once for every tree of this checkout: ${PREFIX}")
  file(REMOVE_RECURSE ${PREFIX})
  file(MAKE_DIRECTORY ${PREFIX})
  string(REPLACE "," ";" variants "${VARIANTS}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${PREFIX}/build -G ${GENERATOR}
      -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      -DMUREL_WHISPER_SOURCE=${SOURCE} "-DMUREL_GGML_CPU_VARIANTS=${variants}"
    OUTPUT_FILE ${PREFIX}/configure.log ERROR_FILE ${PREFIX}/configure.log
    RESULT_VARIABLE failed)
  if(failed)
    file(READ ${PREFIX}/configure.log log)
    message(FATAL_ERROR "configuring whisper.cpp failed:\n${log}")
  endif()
  # One compiler per processor this process may use (the tree's own jobs go on beside it): ninja's
  # default of two more only costs processor time.
  execute_process(COMMAND nproc OUTPUT_VARIABLE jobs OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE no_count)
  if(no_count OR NOT jobs MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${PREFIX}/build --parallel ${jobs} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "building whisper.cpp failed (${PREFIX}/build)")
  endif()
  # Only the libraries are kept; a new source or compiler gets a prefix of its own.
  file(RENAME ${PREFIX}/build/bin ${PREFIX}/lib)
  file(REMOVE_RECURSE ${PREFIX}/build)
  file(WRITE ${PREFIX}/done "")
endif()

# Copies keep their time stamps, so an unchanged library relinks nothing.
file(GLOB libraries LIST_DIRECTORIES false ${PREFIX}/lib/*)
file(COPY ${libraries} DESTINATION ${DESTINATION})
file(TOUCH ${STAMP})
