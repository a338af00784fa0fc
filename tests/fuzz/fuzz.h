#pragma once
// Shared by the fuzz targets: each defines LLVMFuzzerTestOneInput and checks what must hold for
// every input; a broken rule prints what broke and aborts, which both libFuzzer and the corpus
// replay report as a failure.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf.h"

#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "%s:%d: rule broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace murel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline bool valid_utf8(std::string_view text) { return lossy_utf8(text) == text; }

}  // namespace murel::fuzz
