#pragma once
// The measured recognition speed (seconds per dictation, on the graphics card and on the processor)
// and its file speed.json beside settings.json: {"gpu":1.25,"cpu":null}.
#include "app/store/settings.h"
#include "common/json.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murel::app {

struct Speed {
    std::optional<double> gpu;
    std::optional<double> cpu;

    bool operator==(const Speed&) const = default;
};

// data_dir()/speed.json
std::filesystem::path speed_path();

// Reads an object (keys "gpu" and "cpu", each null or a number; other keys skipped; a repeated
// "gpu"/"cpu" is an error) or an array of exactly two values. Nothing but white space may follow.
std::expected<Speed, JsonError> parse_speed(std::string_view bytes);

// {"gpu":..,"cpu":..} with null for an absent or non-finite value.
Json speed_to_json(const Speed& speed);
std::string serialize_speed(const Speed& speed);

// Start-up: the record in speed.json, or both values absent when the file is missing or unreadable.
Speed load_speed();
// Writes the compact form to speed.json.tmp and renames it over speed.json, without waiting for the
// disk to flush it; false when that failed.
bool write_speed(const Speed& speed);

}  // namespace murel::app
