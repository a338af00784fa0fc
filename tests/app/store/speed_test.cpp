/*
 * Tests the speed record: parse_speed accepts an object with optional gpu and cpu numbers or a
 * two-element array and rejects anything else, serialize_speed writes a compact object with null
 * for absent or non-finite values, and load_speed and write_speed use speed.json beside the
 * settings, loading an empty Speed on any failure and replacing the file by rename.
 */
#include "app/store/speed.h"

#include "home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace murel;
using namespace murel::app;

// Unknown keys are ignored even when repeated, missing keys stay nullopt, integers read as doubles
// and negative values pass.
TEST(SpeedFile, ReadsTheAcceptedForms) {
    struct Case {
        const char* text;
        Speed speed;
    } cases[] = {
        {R"({"gpu":null,"cpu":2})", {std::nullopt, 2.0}},
        {"{}", {}},
        {R"({"gpu":1.5,"extra":[1,2]})", {1.5, std::nullopt}},
        {"[1.0, 2.0]", {1.0, 2.0}},
        {"[null, 0.25]", {std::nullopt, 0.25}},
        {R"({"extra":1,"extra":2,"cpu":-0.5})", {std::nullopt, -0.5}},
        {" {\"gpu\":1e-3}\n", {0.001, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto s = parse_speed(c.text);
        ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().message;
        EXPECT_EQ(*s, c.speed) << c.text;
    }
}

TEST(SpeedFile, RejectsEverythingElse) {
    // Refused: strings, booleans or arrays for numbers, arrays of length other than two, a
    // repeated known key, bare scalars, trailing text, truncated text, bytes before the brace, and
    // a number too large for a double.
    const char* cases[] = {
        R"({"gpu":"1.5"})", "[1.0]",     "[]",           "[1,2,3]",        R"({"cpu":1,"cpu":2})",
        R"({"gpu":true})",  "1.5",       "null",         R"({"gpu":[1]})", R"({"gpu":1} x)",
        "",                 "{\"gpu\":", "\xEF\xBB\xBF{}", R"({"gpu":1e400})", R"({"gpu":{"gpu":1,"gpu":2},"x":0})",
    };
    for (const char* text : cases) EXPECT_FALSE(parse_speed(text).has_value()) << text;
    // The short-array error names the expected element count.
    auto short_array = parse_speed("[1.0]");
    EXPECT_NE(short_array.error().message.find("struct Speed with 2 elements"), std::string::npos)
        << short_array.error().message;
}

TEST(SpeedFile, CompactFormWithNullForAbsentOrNonFinite) {
    EXPECT_EQ(serialize_speed({1.25, std::nullopt}), R"({"gpu":1.25,"cpu":null})");
    EXPECT_EQ(serialize_speed({}), R"({"gpu":null,"cpu":null})");
    // Infinity and NaN cannot be written as JSON numbers, so both become null.
    EXPECT_EQ(serialize_speed({std::numeric_limits<double>::infinity(), std::nan("")}), R"({"gpu":null,"cpu":null})");
    // 0.1 + 0.2 is not exactly 0.3, so the round trip proves enough digits are written.
    Speed odd{0.1 + 0.2, 2.0};
    auto back = parse_speed(serialize_speed(odd));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, odd);  // shortest form that reads back to the same value
}

TEST(SpeedFile, LoadsBesideTheSettingsAndFallsBackToNothing) {
    test::TempHome home;
    EXPECT_EQ(speed_path(), home.root() / "config" / "Murel" / "speed.json");
    EXPECT_EQ(load_speed(), Speed{});
    // Unlike saving settings, write_speed does not create the folder; it returns false.
    EXPECT_FALSE(write_speed({2.0, std::nullopt}));  // the data folder does not exist yet
    std::filesystem::create_directories(speed_path().parent_path());
    ASSERT_TRUE(write_speed({2.0, std::nullopt}));
    // A whole number keeps ".0" in the written form.
    EXPECT_EQ(test::read_all(speed_path()), R"({"gpu":2.0,"cpu":null})");
    EXPECT_EQ(load_speed(), (Speed{2.0, std::nullopt}));
    test::write_all(speed_path(), R"({"gpu":"2"})");
    // A wrong type gives an empty Speed with no field kept.
    EXPECT_EQ(load_speed(), Speed{});
    test::write_all(speed_path(), R"({"cpu":3})");
    EXPECT_EQ(load_speed(), (Speed{std::nullopt, 3.0}));
}

TEST(SpeedFile, IsReplacedByRenameNeverRewrittenInPlace) {
    test::TempHome home;
    std::filesystem::create_directories(speed_path().parent_path());
    ASSERT_TRUE(write_speed({1.0, std::nullopt}));
    // A second name for the old file keeps the old bytes: the new file was renamed over the path.
    const auto other = speed_path().parent_path() / "speed-before.json";
    // A hard link shares the old file; if the save wrote in place, this name would show the new
    // bytes.
    std::filesystem::create_hard_link(speed_path(), other);
    ASSERT_TRUE(write_speed({1.5, 2.0}));
    EXPECT_EQ(test::read_all(other), R"({"gpu":1.0,"cpu":null})");
    EXPECT_EQ(load_speed(), (Speed{1.5, 2.0}));
    EXPECT_FALSE(std::filesystem::exists(speed_path().string() + ".tmp"));
}
