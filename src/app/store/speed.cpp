/*
 * Reads and writes the measured speed record kept in speed.json. parse_speed accepts a top-level
 * object keyed "gpu" and "cpu", or a two-element array in that order, and refuses a repeated
 * top-level key that it catches through a parse callback. read_seconds turns each value into an
 * absent or a finite number. load_speed reads the file without following a link and falls back to
 * an empty record on any failure. write_speed serialises the record compactly and replaces the
 * file through a temporary sibling.
 */
#include "app/store/speed.h"

#include "app/store/small_file.h"
#include "app/system/system.h"

#include <fmt/format.h>

#include <cmath>

namespace murel::app {

namespace {

using Fail = std::unexpected<JsonError>;

// Only these two top-level keys are read or checked for repeats; any other key is skipped without
// error.
bool is_speed_key(std::string_view key) { return key == "gpu" || key == "cpu"; }

// Null gives an absent value; a wrong type is named "string" or by type_name in the message, and a
// NaN or infinite number is refused.
std::expected<std::optional<double>, JsonError> read_seconds(std::string_view field, const Json& v) {
    if (v.is_null()) return std::optional<double>();
    if (!v.is_number())
        return Fail(JsonError{fmt::format("invalid type for `{}`: {}, expected a number or null", field,
                                          v.is_string() ? "string" : v.type_name())});
    double value = v.get<double>();
    if (!std::isfinite(value)) return Fail(JsonError{fmt::format("number out of range for `{}`", field)});
    return std::optional<double>(value);
}

}  // namespace

std::filesystem::path speed_path() { return system::data_dir() / "speed.json"; }

std::expected<Speed, JsonError> parse_speed(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return Fail(JsonError{"a byte-order mark is not allowed at line 1 column 1"});
    // Repeated keys: parse with a callback that notes a second "gpu" or "cpu" of the top object.
    int depth_now = 0;
    bool seen_gpu = false, seen_cpu = false;
    std::optional<std::string> duplicate;
    auto on_event = [&](Json::parse_event_t event, std::string_view key) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: ++depth_now; break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end: --depth_now; break;
            case Json::parse_event_t::key:
                if (depth_now == 1 && is_speed_key(key)) {
                    bool& seen = key == "gpu" ? seen_gpu : seen_cpu;
                    // Only the first repeated name is kept for the message, e.g. "duplicate field
                    // `cpu`".
                    if (seen && !duplicate) duplicate = std::string(key);
                    seen = true;
                }
                break;
            default: break;
        }
    };
    Json value;
    try {
        value = parse_json(bytes, on_event);
    } catch (const Json::exception& e) {
        return Fail(JsonError{json_error_text(e)});
    }
    // Checked only after a successful parse, so a syntax error is reported ahead of a duplicate.
    if (duplicate) return Fail(JsonError{fmt::format("duplicate field `{}`", *duplicate)});
    Speed speed;
    // Missing keys stay absent, so {} yields a record with neither value.
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!is_speed_key(it.key())) continue;
            auto seconds = read_seconds(it.key(), it.value());
            if (!seconds) return Fail(seconds.error());
            (it.key() == "gpu" ? speed.gpu : speed.cpu) = *seconds;
        }
        return speed;
    }
    // Values are positional: [1.5,null] gives gpu 1.5 and cpu absent.
    if (value.is_array()) {
        if (value.size() != 2)
            return Fail(JsonError{fmt::format("invalid length {}, expected struct Speed with 2 elements", value.size())});
        auto gpu = read_seconds("gpu", value[0]);
        if (!gpu) return Fail(gpu.error());
        auto cpu = read_seconds("cpu", value[1]);
        if (!cpu) return Fail(cpu.error());
        return Speed{*gpu, *cpu};
    }
    return Fail(JsonError{fmt::format("invalid type: {}, expected struct Speed", value.type_name())});
}

Json speed_to_json(const Speed& speed) {
    Json out = Json::object();
    out["gpu"] = speed.gpu ? json_number(*speed.gpu) : Json(nullptr);
    out["cpu"] = speed.cpu ? json_number(*speed.cpu) : Json(nullptr);
    return out;
}

std::string serialize_speed(const Speed& speed) { return to_compact(speed_to_json(speed)); }

Speed load_speed() {
    // With Links::Refuse a link at speed.json is an error; any read or parse failure yields a
    // record with both values absent.
    auto bytes = read_small_file(speed_path(), SETTINGS_FILE_LIMIT, Links::Refuse);
    if (!bytes) return {};
    auto speed = parse_speed(*bytes);
    return speed ? *speed : Speed{};
}

bool write_speed(const Speed& speed) {
    // A temporary file renamed over speed.json: a failed or interrupted write never leaves a
    // truncated file behind. The figures are a statistic written on the dictation's road, so
    // nothing waits for the disk to flush them; after a crash the older figures are still whole.
    const auto target = speed_path();
    auto tmp = target;
    tmp += ".tmp";
    return detail::replace_file(tmp, target, serialize_speed(speed)).has_value();
}

}  // namespace murel::app
