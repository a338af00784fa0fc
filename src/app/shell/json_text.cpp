/*
 * Turns Json values into text: f32_json widens a float to the double whose shortest digits are the
 * float's own, and write_json walks objects and arrays recursively, putting each member on its own
 * line at indent × depth spaces when indent is not negative, writing floating-point numbers
 * through std::to_chars and handing every other scalar and every key to to_compact.
 */
#include "app/shell/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace murel::app::shell {

Json f32_json(float value) {
    if (!std::isfinite(value)) return nullptr;
    char text[32];
    // For a float, to_chars prints its shortest round-trip digits, e.g. 1/3 as 0.33333334; strtod
    // then reads those digits as a double.
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    *end = '\0';
    // The double nearest to the float's shortest text prints back as that text.
    return std::strtod(text, nullptr);
}

Json f64_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json f64_json(const std::optional<double>& value) { return value ? f64_json(*value) : Json(nullptr); }

namespace {

void write_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    out.append(text, end);
}

void newline(std::string& out, int indent, int depth) {
    if (indent < 0) return;
    out += '\n';
    // Indent 2 at depth 3 gives 6 spaces.
    out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void write_value(std::string& out, const Json& value, int indent, int depth) {
    switch (value.type()) {
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(out, indent, depth + 1);
                // A key goes through to_compact so it is escaped like any string value.
                out += to_compact(Json(it.key()));
                out += indent < 0 ? ":" : ": ";
                write_value(out, it.value(), indent, depth + 1);
            }
            // The closing brace sits one level out from its members, at the container's own depth.
            newline(out, indent, depth);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                newline(out, indent, depth + 1);
                write_value(out, item, indent, depth + 1);
            }
            newline(out, indent, depth);
            out += ']';
            return;
        }
        // Only floating-point numbers take this path, so a non-finite one becomes null; integers
        // keep to_compact's form.
        case Json::value_t::number_float: write_number(out, value.get<double>()); return;
        default: out += to_compact(value); return;
    }
}

}  // namespace

std::string write_json(const Json& value, int indent) {
    std::string out;
    write_value(out, value, indent, 0);
    return out;
}

}  // namespace murel::app::shell
