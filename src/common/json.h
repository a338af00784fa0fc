#pragma once
// JSON is nlohmann::ordered_json so keys keep their declared order.
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>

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

}  // namespace murel
