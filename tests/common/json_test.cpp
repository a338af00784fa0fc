#include "common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace murel;

namespace {

// What Json::parse makes of the text, or its error text.
std::string through_library(const std::string& text) {
    try {
        return Json::parse(text).dump();
    } catch (const Json::exception& e) {
        return e.what();
    }
}

std::string through_ours(const std::string& text) {
    try {
        return parse_json(text).dump();
    } catch (const Json::exception& e) {
        return e.what();
    }
}

}  // namespace

TEST(ParseJson, ReadsAsTheLibraryDoes) {
    const std::string cases[] = {
        R"({"b": 1, "a": [true, null, -2, 3.5, 18446744073709551615], "c": {"z": "", "y": {}}})",
        R"({"k": 1, "j": 2, "k": 3})",                  // a repeated key keeps its place, takes the last value
        R"({"o": {"x": 1}, "o": [2]})",
        R"([{"a": 1, "a": {"b": 1, "b": 2}}, [], "\u00e9\ud83d\ude00"])",
        R"("just a string")",
        "  7  ",
        "",
        "{\"a\": 1,}",
        "{\"a\": 1} trailing",
        "[1, 2",
        "1e999",                                          // number overflow
        "{\"a\": 1} // comment",
        "\"\\ud800\"",                                    // lone surrogate escape
        "[\"\xC3\"]",                                     // invalid UTF-8
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(through_ours(text), through_library(text));
    }
}

TEST(ParseJson, ThrowsTheLibrarysErrorTypes) {
    EXPECT_THROW(parse_json("{"), Json::parse_error);
    EXPECT_THROW(parse_json("1e999"), Json::out_of_range);
}

TEST(ParseJson, ReportsStructureAndKeys) {
    std::vector<std::pair<Json::parse_event_t, std::string>> events;
    parse_json(R"({"a": [1, {"b": 2}], "c": 3})",
               [&](Json::parse_event_t event, std::string_view key) { events.emplace_back(event, std::string(key)); });
    using E = Json::parse_event_t;
    const std::vector<std::pair<Json::parse_event_t, std::string>> expected = {
        {E::object_start, ""}, {E::key, "a"}, {E::array_start, ""}, {E::object_start, ""}, {E::key, "b"},
        {E::object_end, ""},   {E::array_end, ""}, {E::key, "c"}, {E::object_end, ""},
    };
    EXPECT_EQ(events, expected);
}

TEST(ParseJson, KeepsTheOrderOfManyKeys) {
    std::string text = "{";
    for (int i = 0; i < 5000; ++i) text += (i ? ",\"" : "\"") + std::to_string(4999 - i) + "\":" + std::to_string(i);
    text += ",\"17\":-1}";
    const Json value = parse_json(text);
    ASSERT_EQ(value.size(), 5000u);
    EXPECT_EQ(value.begin().key(), "4999");
    EXPECT_EQ(value.at("17"), -1);
    EXPECT_EQ(value.dump(), Json::parse(text).dump());
}
