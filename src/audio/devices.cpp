/*
 * Lists the host's inputs, sorts each into a kind, picks one automatically and shortens names for
 * display. list_input_devices reads names from the Host, drops unnamed and repeated names,
 * classifies each through kind_of and moves the default to the front; choose_preferred then walks
 * that list. kind_of trusts the device's reported type and interface first and falls back to name
 * matching, which lower-cases with ICU before searching kLineWords.
 */
#include "audio/devices.h"

#include "audio/log_target.h"
#include "common/log.h"
#include "common/utf.h"

#ifdef _WIN32
#include <icu.h>  // the ICU that ships with Windows 10 1903 and later
#else
#include <unicode/ustring.h>
#endif

#include <algorithm>
#include <array>

namespace murel::audio {

namespace {

// Matched as substrings of the lower-cased name, so "Line In (USB)" contains "line in" and counts
// as Line.
constexpr std::array<std::string_view, 10> kLineWords = {
    "line in", "line-in", "stereo mix", "what u hear", "wave out mix", "cable output", "loopback", "hdmi", "s/pdif", "spdif",
};

// Compared whole against the trimmed, lower-cased lead, so "Microphone" matches but "Desk
// Microphone" does not.
constexpr std::array<std::string_view, 13> kGenericLeads = {
    "mic",        "line",       "mic in",           "headset",            "line in",             "headphone",
    "microphone", "headphones", "line input",       "microphone array",   "headset microphone",  "external microphone",
    "internal microphone",
};

// Full Unicode lower-case mapping (invalid UTF-8 is replaced, which cannot match a word anyway).
std::string lower(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t wide_length = 0;
    // This first call only measures; with a null buffer ICU sets U_BUFFER_OVERFLOW_ERROR, which is
    // expected, so only other failures return the text unchanged.
    u_strFromUTF8WithSub(nullptr, 0, &wide_length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
    std::u16string wide(static_cast<std::size_t>(wide_length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), wide_length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    if (U_FAILURE(status)) return std::string(text);
    // Lower-casing can lengthen a string, so three units per input unit plus one are reserved and
    // the result is cut to ICU's reported length.
    std::u16string lowered(wide.size() * 3 + 1, u'\0');
    status = U_ZERO_ERROR;
    int32_t lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_length, "", &status);
    if (U_FAILURE(status)) return std::string(text);
    lowered.resize(static_cast<std::size_t>(lowered_length));
    // A UTF-16 unit needs at most three UTF-8 bytes, so three per unit plus one always fits.
    std::string out(lowered.size() * 3 + 1, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(), lowered_length, &status);
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

bool has_line_word(std::string_view name) {
    std::string lowered = lower(name);
    return std::any_of(kLineWords.begin(), kLineWords.end(),
                       [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

}  // namespace

std::string_view kind_text(InputKind kind) {
    switch (kind) {
        case InputKind::Microphone: return "microphone";
        case InputKind::Headset: return "headset";
        case InputKind::Line: return "line";
        case InputKind::Other: return "other";
    }
    return "other";
}

Json to_json(const InputDevice& device) {
    Json out = Json::object();
    out["name"] = device.name;
    out["kind"] = std::string(kind_text(device.kind));
    out["is_default"] = device.is_default;
    return out;
}

InputKind kind_from_name(std::string_view name) { return has_line_word(name) ? InputKind::Line : InputKind::Microphone; }

// A description that cannot be read falls back to kind_from_name, where an unmatched name is
// Microphone; a readable one that settles nothing ends as Other instead.
InputKind kind_of(const std::expected<DeviceDescription, std::string>& description, std::string_view name) {
    if (!description) return kind_from_name(name);
    switch (description->device_type) {
        case DeviceType::Microphone: return InputKind::Microphone;
        case DeviceType::Headset:
        case DeviceType::Handset: return InputKind::Headset;
        default: break;
    }
    switch (description->interface_type) {
        case InterfaceType::Hdmi:
        case InterfaceType::LineLevel:
        case InterfaceType::Spdif:
        case InterfaceType::DisplayPort: return InputKind::Line;
        case InterfaceType::Virtual: return InputKind::Other;
        default: break;
    }
    return has_line_word(name) ? InputKind::Line : InputKind::Other;
}

std::vector<InputDevice> list_input_devices() { return list_input_devices(default_host()); }

std::vector<InputDevice> list_input_devices(Host& host) {
    std::optional<std::string> default_name;
    // A default without a readable name marks no entry as default.
    if (auto device = host.default_input_device()) {
        if (auto name = device->name()) default_name = *name;
    }
    auto devices = host.input_devices();
    if (!devices) {
        log::warn(kTarget, "input devices could not be listed: {}", devices.error());
        return {};
    }
    std::vector<InputDevice> out;
    for (const auto& device : *devices) {
        auto name = device->name();
        // Devices are told apart by name alone, so a repeated name keeps only its first device.
        if (!name || name->empty()) continue;
        if (std::any_of(out.begin(), out.end(), [&](const InputDevice& d) { return d.name == *name; })) continue;
        InputDevice entry;
        entry.name = *name;
        entry.kind = kind_of(device->description(), *name);
        entry.is_default = default_name && *default_name == *name;
        out.push_back(std::move(entry));
    }
    // Moves the default entry, at most one since names are unique, to the front while the rest
    // keep the backend's order.
    std::stable_partition(out.begin(), out.end(), [](const InputDevice& d) { return d.is_default; });
    return out;
}

std::optional<PreferredDevice> choose_preferred(const std::vector<InputDevice>& devices) {
    auto is_mic = [](const InputDevice& d) { return d.kind == InputKind::Microphone || d.kind == InputKind::Headset; };
    for (const auto& d : devices)
        if (d.is_default && is_mic(d)) return PreferredDevice{d, false};
    // The lowest kind wins by enumerator order, and the strict comparison keeps the earlier of
    // equal kinds: [line (default), headset, microphone] gives the microphone.
    const InputDevice* best = nullptr;
    for (const auto& d : devices)
        if (is_mic(d) && (!best || d.kind < best->kind)) best = &d;
    if (best) return PreferredDevice{*best, false};
    // With no microphone or headset, the default, else the first entry, is returned with
    // no_microphone set.
    if (devices.empty()) return std::nullopt;
    for (const auto& d : devices)
        if (d.is_default) return PreferredDevice{d, true};
    return PreferredDevice{devices.front(), true};
}

std::optional<PreferredDevice> preferred_device() { return preferred_device(default_host()); }
std::optional<PreferredDevice> preferred_device(Host& host) { return choose_preferred(list_input_devices(host)); }

std::string display_name(std::string_view name) {
    if (name.empty() || name.back() != ')') return std::string(name);
    // Only a name ending in ")" with " (" inside is split; find takes the first " (", so in "Desk
    // (Mic (USB))" the lead is "Desk" and the inner part is "Mic (USB)".
    std::string_view body = name.substr(0, name.size() - 1);
    std::size_t at = body.find(" (");
    if (at == std::string_view::npos) return std::string(name);
    std::string_view lead = body.substr(0, at);
    std::string_view inner = body.substr(at + 2);
    std::string key = lower(trim_whitespace(lead));
    if (std::find(kGenericLeads.begin(), kGenericLeads.end(), key) != kGenericLeads.end()) return std::string(inner);
    return fmt::format("{} \u00b7 {}", inner, lead);
}

}  // namespace murel::audio
