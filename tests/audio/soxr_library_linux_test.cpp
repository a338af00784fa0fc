// The rate converter's library comes with the first converter, not with the program: Debian's
// libsoxr brings the OpenMP runtime, which reads the engine's wait policy once, as it is loaded.
#include "audio/converter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// Whether a library whose file name begins with `name` is mapped into this process.
bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/" + name) != std::string::npos) return true;
    return false;
}

// Read while this program's own objects are made: after every library it is linked with has been
// loaded, before `main`.
const bool converter_before_main = mapped("libsoxr");
const bool runtime_before_main = mapped("libgomp");

TEST(RateConverterLibrary, IsLoadedByTheFirstConverterNotWithTheProgram) {
    EXPECT_FALSE(converter_before_main);
    EXPECT_FALSE(runtime_before_main) << "a library the program is linked with brings the OpenMP runtime before main";
    auto converter = murel::audio::make_fft_converter(murel::audio::converter_settings(48000));
    ASSERT_TRUE(converter.has_value()) << converter.error();
    EXPECT_TRUE(mapped("libsoxr"));
}

}  // namespace
