/*
 * Compares parse_json with the library's own Json::parse on the same texts. Both results and
 * errors are turned into text, so one comparison covers values, key order, repeated keys and error
 * messages. Further tests check the exception types thrown and the structure callback, which
 * reports starts, ends and keys. They also check insertion order kept over 5000 keys, and
 * json_error_text, which names the line and column but not the bytes read.
 */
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
        // dump() turns the value into a string, so it compares directly with the other path's
        // result.
        return Json::parse(text).dump();
    } catch (const Json::exception& e) {
        // On failure the exception text stands in for the result, so an error matches only if both
        // parsers give the same text.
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
        // Any difference in value, key order or error text between the two parsers shows up here.
        EXPECT_EQ(through_ours(text), through_library(text));
    }
}

TEST(ParseJson, ThrowsTheLibrarysErrorTypes) {
    EXPECT_THROW(parse_json("{"), Json::parse_error);
    EXPECT_THROW(parse_json("1e999"), Json::out_of_range);
}

TEST(ParseJson, ReportsStructureAndKeys) {
    std::vector<std::pair<Json::parse_event_t, std::string>> events;
    // The callback receives each event with the key for key events, and an empty view otherwise.
    parse_json(R"({"a": [1, {"b": 2}], "c": 3})",
               [&](Json::parse_event_t event, std::string_view key) { events.emplace_back(event, std::string(key)); });
    using E = Json::parse_event_t;
    const std::vector<std::pair<Json::parse_event_t, std::string>> expected = {
        {E::object_start, ""}, {E::key, "a"}, {E::array_start, ""}, {E::object_start, ""}, {E::key, "b"},
        {E::object_end, ""},   {E::array_end, ""}, {E::key, "c"}, {E::object_end, ""},
    };
    // The expected list holds no events for plain values, only structure and keys.
    EXPECT_EQ(events, expected);
}

TEST(ParseJson, KeepsTheOrderOfManyKeys) {
    std::string text = "{";
    // Keys run from "4999" down to "0", the reverse of sorted order, and "17" then appears again
    // with the value -1.
    for (int i = 0; i < 5000; ++i) text += (i ? ",\"" : "\"") + std::to_string(4999 - i) + "\":" + std::to_string(i);
    text += ",\"17\":-1}";
    const Json value = parse_json(text);
    // The repeated key adds no entry. Its later value wins while "4999" stays first, so insertion
    // order is kept.
    ASSERT_EQ(value.size(), 5000u);
    EXPECT_EQ(value.begin().key(), "4999");
    EXPECT_EQ(value.at("17"), -1);
    EXPECT_EQ(value.dump(), Json::parse(text).dump());
}

// The reader's complaint names the place and never carries the bytes it read: the log and the
// page's answers stay valid UTF-8 whatever the file held.
TEST(JsonErrorText, NamesThePlaceWithoutTheBytesRead) {
    const std::pair<std::string, std::string> cases[] = {
        {"{\"a\": tru\xff secret}", "parse error at line 1, column 10: syntax error while parsing value - invalid literal"},
        {"{\n  \"a\": \"x\xff\"}", "parse error at line 2, column 10: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
        {"[1,\n 2,\n x]", "parse error at line 3, column 2: syntax error while parsing value - invalid literal"},
        {"{} secret", "parse error at line 1, column 4: syntax error while parsing value - invalid literal; expected end of input"},
        {"{\"a\" 1}", "parse error at line 1, column 6: syntax error while parsing object separator - unexpected number literal; expected ':'"},
        {"\"\x01\"", "parse error at line 1, column 2: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
        {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        try {
            (void)parse_json(text);
            ADD_FAILURE() << "no error";
        } catch (const Json::exception& e) {
            const std::string shown = json_error_text(e);
            EXPECT_EQ(shown, expected);
            // Bytes after the error point, here "secret", never reach the text.
            EXPECT_EQ(shown.find("secret"), std::string::npos);
        }
    }
}
