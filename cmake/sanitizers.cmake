# Sanitizer trees, configured by scripts/test beside the plain build:
#   MUREL_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer (any report aborts)
#   MUREL_SANITIZE=thread   ThreadSanitizer
# Only the project's own code is instrumented: whisper.cpp and ggml are included before this file
# and stay plain. A sanitizer tree builds the tests alone (target murel_tests), without the page
# tests, the Windows check and the benchmarks.
set(MUREL_SANITIZE "" CACHE STRING "instrument the project's code: address (with undefined) or thread")
set_property(CACHE MUREL_SANITIZE PROPERTY STRINGS "" address thread)

# The test folders whose tests also run under ThreadSanitizer (label `tsan`): the modules with
# threads of their own (app/native: the desktop under the shell; e2e: the program's threads wired
# together, from the key to the inserted text). A test executable joins by the folder of its first
# source, wherever it is declared.
set(MUREL_TSAN_MODULES common core audio app/keys app/insert app/controller app/models app/shell app/native e2e)

if(MUREL_SANITIZE STREQUAL "address")
  set(murel_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(MUREL_SANITIZE STREQUAL "thread")
  set(murel_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(MUREL_SANITIZE)
  message(FATAL_ERROR "MUREL_SANITIZE must be address, thread or empty, not '${MUREL_SANITIZE}'")
endif()
# scripts/fuzz: the fuzz targets under libFuzzer (clang), everything they call made ready for it.
option(MUREL_FUZZ "build the fuzz targets for libFuzzer (clang) instead of as corpus replays" OFF)
if(MUREL_FUZZ)
  list(APPEND murel_sanitize_flags -fsanitize=fuzzer-no-link)
endif()
if(murel_sanitize_flags)
  add_compile_options(${murel_sanitize_flags})
  add_link_options(${murel_sanitize_flags})
endif()

# scripts/test runs every tree's tests in one run, so a sanitizer tree's tests carry its name first
# ("asan.Program.QuitWaitsForTheTextBeingInserted").
set(MUREL_TEST_PREFIX "")
if(MUREL_SANITIZE)
  string(SUBSTRING "${MUREL_SANITIZE}" 0 1 murel_sanitize_letter)
  set(MUREL_TEST_PREFIX "${murel_sanitize_letter}san.")
endif()

# Every test executable, so a sanitizer tree builds exactly what its tests need.
add_custom_target(murel_tests)

# A failing test's or a sanitizer's stack needs function names, files and lines (inlined calls
# included), which -g1 keeps in every tree; the full debug information of variables and types
# would only cost build time and disk. A sanitizer tree builds at -O1, as the sanitizers advise:
# their reports stay exact and the instrumented code compiles in much less time than at -O2.
foreach(lang C CXX)
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_DEBUG "${CMAKE_${lang}_FLAGS_DEBUG}")
  if(MUREL_SANITIZE)
    string(REGEX REPLACE "(^| )-O2( |$)" "\\1-O1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endif()
endforeach()
