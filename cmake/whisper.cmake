# whisper.cpp and ggml, built from the source that scripts/setup unpacked into .cache/whisper.cpp.
#
# Everything is shared: libwhisper, libggml and libggml-base sit in the program folder, and the
# compute back-ends are modules that ggml loads at run time from that folder (murel_load_backends).
# Only the libraries are built; whisper.cpp's examples, tests and server are not.

set(MUREL_WHISPER_SOURCE ${CMAKE_SOURCE_DIR}/.cache/whisper.cpp CACHE PATH "unpacked whisper.cpp source")
if(NOT EXISTS ${MUREL_WHISPER_SOURCE}/include/whisper.h)
  message(FATAL_ERROR "whisper.cpp source missing at ${MUREL_WHISPER_SOURCE}: run scripts/setup "
                      "(or configure with -DMUREL_ENGINE=OFF)")
endif()

# The processor back-end variants built. ggml picks the best one the machine supports when it
# loads the folder. Each variant costs a full compile of the CPU back-end, so a Linux tree, which
# runs where it is built, builds the one ggml would pick here among the steps that matter for
# speed: plain x86-64, AVX, AVX2+FMA and AVX-512 (another machine's checkout builds its own).
set(murel_cpu_variant x64)
if(EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo murel_cpu_flags REGEX "^flags[ \t]*:" LIMIT_COUNT 1)
  string(REGEX REPLACE "^flags[ \t]*:" "" murel_cpu_flags "${murel_cpu_flags} ")
  set(murel_cpu_steps
    "sandybridge:sse4_2 avx"
    "haswell:sse4_2 avx f16c fma avx2 bmi2"
    "skylakex:sse4_2 avx f16c fma avx2 bmi2 avx512f avx512cd avx512vl avx512dq avx512bw")
  foreach(step ${murel_cpu_steps})
    string(REGEX REPLACE ":.*" "" name "${step}")
    string(REGEX REPLACE ".*:" "" needed "${step}")
    string(REPLACE " " ";" needed "${needed}")
    foreach(flag ${needed})
      if(NOT murel_cpu_flags MATCHES " ${flag} ")
        set(name "")
        break()
      endif()
    endforeach()
    if(NOT name)
      break()
    endif()
    set(murel_cpu_variant ${name})
  endforeach()
endif()
set(MUREL_GGML_CPU_VARIANTS ${murel_cpu_variant} CACHE STRING
    "ggml CPU back-end variants to build (names from ggml's list)")

# A Linux tree takes the libraries from a build shared with the other trees (whisper-shared.cmake);
# the Windows test build and that shared build itself (cmake/engine) build them here.
if(NOT CMAKE_CROSSCOMPILING AND NOT MUREL_ENGINE_IN_TREE)
  include(${CMAKE_CURRENT_LIST_DIR}/whisper-shared.cmake)
  return()
endif()

set(BUILD_SHARED_LIBS ON)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL ON CACHE BOOL "" FORCE)
set(GGML_CPU_ALL_VARIANTS ON CACHE BOOL "" FORCE)
# The processor back-end's threads meet through OpenMP, whose waiting threads sleep
# (OMP_WAIT_POLICY=passive, set by the engine library before it loads the back-end) instead of
# spinning on ggml's own barrier: on a busy machine a spinning wait holds up every thread as soon as
# one is put aside (src/engine/murel_engine.cpp).
set(GGML_OPENMP ON CACHE BOOL "" FORCE)
set(GGML_BLAS OFF CACHE BOOL "" FORCE)
# The top-level project already sets the ccache launcher; ggml's own switch would add a second one.
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
# A Windows library carries its own runtime, none of MinGW's DLLs beside it: the static OpenMP
# runtime, not the import library that the OpenMP module finds first.
if(WIN32)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libgomp.a
                  OUTPUT_VARIABLE murel_static_gomp OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${murel_static_gomp}" OR NOT EXISTS "${murel_static_gomp}")
    message(FATAL_ERROR "the compiler has no static OpenMP runtime (libgomp.a)")
  endif()
  set(OpenMP_gomp_LIBRARY ${murel_static_gomp} CACHE FILEPATH "the static OpenMP runtime" FORCE)
endif()
if(NOT CMAKE_C_COMPILER_LAUNCHER)
  find_program(MUREL_CCACHE ccache)
  if(MUREL_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${MUREL_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${MUREL_CCACHE})
  endif()
endif()

# ggml's "all variants" list is long. A watch on the variable its variant helper sets first lets
# us wrap the helper that creates a variant's target, so only the chosen ones are made.
function(murel_ggml_variant_watch variable access value)
  get_property(wrapped GLOBAL PROPERTY MUREL_GGML_VARIANT_WRAPPED)
  if(wrapped OR NOT COMMAND ggml_add_cpu_backend_variant_impl)
    return()
  endif()
  set_property(GLOBAL PROPERTY MUREL_GGML_VARIANT_WRAPPED TRUE)
  function(ggml_add_cpu_backend_variant_impl tag_name)
    if(NOT tag_name OR tag_name IN_LIST MUREL_GGML_CPU_VARIANTS)
      _ggml_add_cpu_backend_variant_impl(${tag_name})
    endif()
  endfunction()
endfunction()
variable_watch(GGML_CPU_TAG_NAME murel_ggml_variant_watch)

# Our own warnings flags must not leak into the third-party build.
get_directory_property(murel_saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${MUREL_WHISPER_SOURCE} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${murel_saved_options}")
if(NOT GGML_OPENMP_ENABLED)
  message(FATAL_ERROR "the compiler has no OpenMP (for GCC, libgomp), which ggml's processor back-end waits through")
endif()
# The OpenMP runtime reads its wait policy once, when it is loaded. ggml-base would bring it in with
# the program, before the engine library has set the policy, only for a lock around quantization
# tables that whisper.cpp never builds (ggml's own lock does without it); without it the runtime
# comes with the processor back-end, which ggml loads later.
get_target_property(murel_ggml_libraries ggml-base LINK_LIBRARIES)
list(REMOVE_ITEM murel_ggml_libraries OpenMP::OpenMP_C OpenMP::OpenMP_CXX)
set_target_properties(ggml-base PROPERTIES LINK_LIBRARIES "${murel_ggml_libraries}")
get_target_property(murel_ggml_definitions ggml-base COMPILE_DEFINITIONS)
list(REMOVE_ITEM murel_ggml_definitions GGML_USE_OPENMP)
set_target_properties(ggml-base PROPERTIES COMPILE_DEFINITIONS "${murel_ggml_definitions}")
# ggml compiles in the commit of the repository around its source, which here is this checkout's:
# every commit of ours would change ggml's objects and miss the compiler cache. The fetched source
# is known by its digest; its objects say "unknown" whatever our commit.
get_target_property(murel_ggml_definitions ggml-base COMPILE_DEFINITIONS)
list(TRANSFORM murel_ggml_definitions REPLACE "^GGML_COMMIT=.*$" "GGML_COMMIT=\"unknown\"")
set_target_properties(ggml-base PROPERTIES COMPILE_DEFINITIONS "${murel_ggml_definitions}")

foreach(variant ${MUREL_GGML_CPU_VARIANTS})
  if(NOT TARGET ggml-cpu-${variant})
    message(FATAL_ERROR "ggml has no CPU variant '${variant}'")
  endif()
  # A recognition given up on stops inside an encoder pass too: each processor back-end's call of
  # ggml_graph_compute goes through the stop check of src/engine/cpu_compute_stop.c (ggml's own
  # source unchanged; the call crosses its object files, so the linker can route it).
  target_sources(ggml-cpu-${variant} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src/engine/cpu_compute_stop.c)
  target_link_options(ggml-cpu-${variant} PRIVATE -Wl,--wrap=ggml_graph_compute)
endforeach()

# The libraries land in the program folder next to the executables.
foreach(lib whisper ggml ggml-base)
  set_target_properties(${lib} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${MUREL_PROGRAM_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${MUREL_PROGRAM_DIR})
endforeach()
