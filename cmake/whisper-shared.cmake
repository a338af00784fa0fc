# whisper.cpp and ggml for a Linux tree, from one build shared by every tree of the checkout (the
# plain tree and the sanitizer trees, where they are not instrumented). The build lives in the
# cache folder under a key of the source digest, the compilers, the build type, the back-end
# variants and the files that make it (cmake/engine); each tree copies the libraries into its
# program folder and links them as imported targets named as whisper.cpp names them.
set(MUREL_ENGINE_CACHE ${CMAKE_SOURCE_DIR}/.cache/engine CACHE PATH "where the shared whisper.cpp builds are kept")

set(murel_engine_digest_file ${MUREL_WHISPER_SOURCE}/.sha256)
if(EXISTS ${murel_engine_digest_file})
  file(READ ${murel_engine_digest_file} murel_engine_digest)
else()
  # A source laid by hand: its main files stand for it.
  set(murel_engine_digest_file ${MUREL_WHISPER_SOURCE}/src/whisper.cpp)
  file(SHA256 ${murel_engine_digest_file} murel_engine_digest)
endif()
set(murel_engine_files
  ${CMAKE_CURRENT_LIST_DIR}/whisper.cmake
  ${CMAKE_CURRENT_LIST_DIR}/engine/CMakeLists.txt
  ${CMAKE_CURRENT_LIST_DIR}/engine/build.cmake
  ${CMAKE_CURRENT_LIST_DIR}/../src/engine/cpu_compute_stop.c)
set(murel_engine_key "${murel_engine_digest};${CMAKE_BUILD_TYPE};${CMAKE_GENERATOR}")
foreach(lang C CXX)
  list(APPEND murel_engine_key ${CMAKE_${lang}_COMPILER} ${CMAKE_${lang}_COMPILER_VERSION})
endforeach()
list(APPEND murel_engine_key ${MUREL_GGML_CPU_VARIANTS})
foreach(file ${murel_engine_files})
  file(SHA256 ${file} hash)
  list(APPEND murel_engine_key ${hash})
endforeach()
string(SHA256 murel_engine_key "${murel_engine_key}")
string(SUBSTRING ${murel_engine_key} 0 16 murel_engine_key)
string(TOLOWER "${CMAKE_BUILD_TYPE}" murel_engine_type)
set(MUREL_ENGINE_PREFIX ${MUREL_ENGINE_CACHE}/${murel_engine_type}-${murel_engine_key})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${murel_engine_files} ${murel_engine_digest_file})

set(murel_engine_stamp ${CMAKE_BINARY_DIR}/engine.stamp)
list(JOIN MUREL_GGML_CPU_VARIANTS "," murel_engine_variants)
add_custom_command(OUTPUT ${murel_engine_stamp}
  BYPRODUCTS ${MUREL_PROGRAM_DIR}/libwhisper.so ${MUREL_PROGRAM_DIR}/libggml.so ${MUREL_PROGRAM_DIR}/libggml-base.so
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${MUREL_WHISPER_SOURCE} -DPREFIX=${MUREL_ENGINE_PREFIX}
    -DBUILD_TYPE=${CMAKE_BUILD_TYPE} -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
    -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER} -DVARIANTS=${murel_engine_variants}
    -DDESTINATION=${MUREL_PROGRAM_DIR} -DSTAMP=${murel_engine_stamp}
    -P ${CMAKE_CURRENT_LIST_DIR}/engine/build.cmake
  DEPENDS ${murel_engine_files} ${murel_engine_digest_file}
  COMMENT "whisper.cpp and ggml from ${MUREL_ENGINE_PREFIX}"
  USES_TERMINAL VERBATIM)
add_custom_target(murel_engine_libraries DEPENDS ${murel_engine_stamp})

find_package(Threads REQUIRED)
add_library(ggml-base SHARED IMPORTED GLOBAL)
set_target_properties(ggml-base PROPERTIES
  IMPORTED_LOCATION ${MUREL_PROGRAM_DIR}/libggml-base.so
  INTERFACE_INCLUDE_DIRECTORIES ${MUREL_WHISPER_SOURCE}/ggml/include
  INTERFACE_COMPILE_DEFINITIONS "GGML_SHARED;GGML_BACKEND_DL")
add_library(ggml SHARED IMPORTED GLOBAL)
set_target_properties(ggml PROPERTIES
  IMPORTED_LOCATION ${MUREL_PROGRAM_DIR}/libggml.so
  INTERFACE_INCLUDE_DIRECTORIES ${MUREL_WHISPER_SOURCE}/ggml/include
  INTERFACE_COMPILE_DEFINITIONS GGML_SHARED
  INTERFACE_LINK_LIBRARIES ggml-base)
add_library(whisper SHARED IMPORTED GLOBAL)
set_target_properties(whisper PROPERTIES
  IMPORTED_LOCATION ${MUREL_PROGRAM_DIR}/libwhisper.so
  INTERFACE_INCLUDE_DIRECTORIES "${MUREL_WHISPER_SOURCE}/src;${MUREL_WHISPER_SOURCE}/include"
  INTERFACE_LINK_LIBRARIES "ggml;Threads::Threads")
# Whatever waits for a library (the back-end modules included) waits for the copy.
foreach(lib whisper ggml ggml-base)
  add_dependencies(${lib} murel_engine_libraries)
endforeach()
