// Windows: the library is linked into the program (a static build without OpenMP, scripts/win32-deps),
// so the table holds the linked functions.
#include "audio/soxr_library.h"

namespace murel::audio {

std::expected<const SoxrLibrary*, std::string> soxr_library() {
    static const SoxrLibrary linked{&soxr_create, &soxr_process, &soxr_delete,
                                    &soxr_io_spec, &soxr_quality_spec, &soxr_runtime_spec};
    return &linked;
}

}  // namespace murel::audio
