// speed.json as the reader gets it from disk: an accepted record comes back unchanged from the
// form the program writes; every complaint is valid UTF-8.
#include "app/store/speed.h"
#include "fuzz.h"

#include <cmath>

using namespace murel;
using namespace murel::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto speed = parse_speed(fuzz::as_text(data, size));
    if (!speed) {
        FUZZ_CHECK(!speed.error().message.empty());
        FUZZ_CHECK(fuzz::valid_utf8(speed.error().message));
        return 0;
    }
    for (const auto& value : {speed->gpu, speed->cpu}) FUZZ_CHECK(!value || std::isfinite(*value));
    auto again = parse_speed(serialize_speed(*speed));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *speed);
    return 0;
}
