#pragma once
// The rate converter's library (libsoxr) as a table of the functions the converter calls, so that
// each system can bring it in its own way: on Linux it is loaded on the first call
// (soxr_library_linux.cpp: Debian's libsoxr brings the OpenMP runtime with it, which reads its
// settings, the engine's wait policy among them, once as it is loaded; linked to the program, it
// would come before `main` could set them); on Windows it is linked into the program
// (soxr_library_linked.cpp). Any thread; the first call may load a library.
#include <soxr.h>

#include <expected>
#include <string>

namespace murel::audio {

struct SoxrLibrary {
    decltype(&soxr_create) create = nullptr;
    decltype(&soxr_process) process = nullptr;
    decltype(&soxr_delete) destroy = nullptr;
    decltype(&soxr_io_spec) io_spec = nullptr;
    decltype(&soxr_quality_spec) quality_spec = nullptr;
    decltype(&soxr_runtime_spec) runtime_spec = nullptr;
};

// The library's functions; the reason when it cannot be loaded (the same answer on every call).
std::expected<const SoxrLibrary*, std::string> soxr_library();

}  // namespace murel::audio
