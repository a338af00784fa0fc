// settings.json as the reader gets it from disk. The JSON reader agrees with the JSON library on
// every text; an accepted record comes back unchanged from the forms the program writes (the
// pretty file form and the compact form); every complaint is valid UTF-8.
#include "app/store/settings.h"
#include "fuzz.h"

using namespace murel;
using namespace murel::app;

namespace {

void check_json_reader(std::string_view text) {
    std::string ours, library;
    try {
        ours = parse_json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception& e) {
        ours = e.what();
    }
    try {
        library = Json::parse(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception& e) {
        library = e.what();
    }
    FUZZ_CHECK(ours == library);
}

void check_settings(std::string_view text) {
    auto settings = parse_settings(text);
    if (!settings) {
        FUZZ_CHECK(!settings.error().message.empty());
        FUZZ_CHECK(fuzz::valid_utf8(settings.error().message));
        return;
    }
    Settings expected = *settings;
    expected.language.reset();  // the legacy key is read, never written
    for (const std::string& form : {pretty_settings(*settings), serialize_settings(*settings)}) {
        FUZZ_CHECK(fuzz::valid_utf8(form));
        auto again = parse_settings(form);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check_json_reader(text);
    check_settings(text);
    return 0;
}

