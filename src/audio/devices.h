#pragma once
// The computer's audio inputs: their kinds, the automatic choice, and short display names.
#include "audio/host.h"
#include "common/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murel::audio {

// Ordered: the order decides the automatic choice.
enum class InputKind { Microphone = 0, Headset = 1, Line = 2, Other = 3 };

std::string_view kind_text(InputKind kind);  // "microphone", "headset", "line", "other"

struct InputDevice {
    std::string name;
    InputKind kind = InputKind::Other;
    bool is_default = false;
    bool operator==(const InputDevice&) const = default;
};

// {"name": ..., "kind": "microphone"|"headset"|"line"|"other", "is_default": ...}, keys in that order.
Json to_json(const InputDevice& device);

struct PreferredDevice {
    InputDevice device;
    bool no_microphone = false;
    bool operator==(const PreferredDevice&) const = default;
};

// The default input first, then the others in the backend's order, each name once. Never fails: on
// an error it logs "input devices could not be listed: {}" and returns an empty list.
std::vector<InputDevice> list_input_devices();
std::vector<InputDevice> list_input_devices(Host& host);

// The automatic choice (none when no input exists).
std::optional<PreferredDevice> preferred_device();
std::optional<PreferredDevice> preferred_device(Host& host);
// The choice over an already listed set of inputs.
std::optional<PreferredDevice> choose_preferred(const std::vector<InputDevice>& devices);

// A device's kind from its description (or its name when the description cannot be read).
InputKind kind_of(const std::expected<DeviceDescription, std::string>& description, std::string_view name);
// "line" when the lower-cased name contains a line word, else "microphone".
InputKind kind_from_name(std::string_view name);

// Shortens "Microphone (USB Audio Device)" to "USB Audio Device" and "Desk (USB Audio Device)" to
// "USB Audio Device · Desk".
std::string display_name(std::string_view name);

}  // namespace murel::audio
