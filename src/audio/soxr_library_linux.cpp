// dlopen of the library by its soname (MUREL_SOXR_SONAME, read from the library the build found),
// once, on the first call: Debian's libsoxr needs libgomp, the OpenMP runtime, which reads
// OMP_WAIT_POLICY when it is loaded. Linked to the program, both would be loaded before `main`
// sets the engine's policy; loaded here, when the first input is opened, they come after it.
#include "audio/soxr_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace murel::audio {

namespace {

template <class F>
bool find(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(library, name));
    return out != nullptr;
}

std::expected<SoxrLibrary, std::string> load() {
    void* library = dlopen(MUREL_SOXR_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        return std::unexpected(fmt::format("the rate converter library could not be loaded: {}", why ? why : MUREL_SOXR_SONAME));
    }
    SoxrLibrary f;
    if (!find(library, "soxr_create", f.create) || !find(library, "soxr_process", f.process) ||
        !find(library, "soxr_delete", f.destroy) || !find(library, "soxr_io_spec", f.io_spec) ||
        !find(library, "soxr_quality_spec", f.quality_spec) || !find(library, "soxr_runtime_spec", f.runtime_spec)) {
        const char* why = dlerror();
        return std::unexpected(fmt::format("the rate converter library could not be loaded: {}", why ? why : "a function is missing"));
    }
    // Kept loaded for the life of the process.
    return f;
}

}  // namespace

std::expected<const SoxrLibrary*, std::string> soxr_library() {
    static const std::expected<SoxrLibrary, std::string> loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

}  // namespace murel::audio
