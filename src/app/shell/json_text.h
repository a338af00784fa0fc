#pragma once
// The JSON texts the shell writes (event payloads, command answers): keys in the records' declared
// order, numbers in their shortest form that reads back to the same value, non-finite numbers as
// null. A 32-bit float is written in its own shortest form (1/3 is 0.33333334, not the digits of
// the wider double).
#include "common/json.h"

#include <optional>
#include <string>

namespace murel::app::shell {

// A 32-bit float as a JSON number that prints as the float's shortest text; null when not finite.
Json f32_json(float value);
// A 64-bit float; null when not finite.
Json f64_json(double value);
Json f64_json(const std::optional<double>& value);

// Writes `value`: compact with `indent` < 0, else one value per line indented by `indent` spaces
// (the page fixtures' form). Numbers through std::to_chars (shortest round trip); strings escape only
// the quotation mark, the backslash and control characters; invalid UTF-8 is replaced.
std::string write_json(const Json& value, int indent = -1);

}  // namespace murel::app::shell
