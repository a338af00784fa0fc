#pragma once
// JSON is nlohmann::ordered_json so keys keep their declared order.
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murel {

using Json = nlohmann::ordered_json;

// A float that is not finite is written as null.
inline Json json_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

template <class T>
Json json_optional(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Compact form: no spaces or line breaks; invalid UTF-8 is replaced rather than thrown on.
inline std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// What parse_json reports while it reads: every start and end of an object or array, and every
// key (with the key's text; empty for the other events).
using JsonEvent = std::function<void(Json::parse_event_t event, std::string_view key)>;

// Reads a JSON text as Json::parse does (strict: nothing but white space after the value; no
// comments), with the same errors (Json::parse_error, Json::out_of_range), but in time linear in
// the text: Json's ordered map looks for a key by walking its keys, so Json::parse slows down
// with the square of an object's size. A repeated key keeps its first place and its last value,
// as with Json::parse.
Json parse_json(std::string_view text, const JsonEvent& on_event = {});

// The reader's complaint as a log or answer may show it: the place of a syntax error ("parse
// error at line 2, column 7: ...") and what was wrong, without the library's prefix and without
// the bytes it had read (which may be anything): always valid UTF-8.
std::string json_error_text(const Json::exception& error);

}  // namespace murel
