#pragma once
// The error of every operation of the audio input.
#include <fmt/format.h>

#include <string>
#include <variant>

namespace murel::audio {

struct AudioError {
    enum class Kind { NoMicrophone, CannotOpen, UnsupportedFormat, NoSoundServer };
    Kind kind = Kind::CannotOpen;
    std::string detail;  // for CannotOpen, UnsupportedFormat and NoSoundServer

    static AudioError no_microphone() { return {Kind::NoMicrophone, {}}; }
    static AudioError cannot_open(std::string detail) { return {Kind::CannotOpen, std::move(detail)}; }
    static AudioError unsupported_format(std::string detail) { return {Kind::UnsupportedFormat, std::move(detail)}; }
    // No input was found because the sound server (the audio service) could not be reached.
    static AudioError no_sound_server(std::string detail) { return {Kind::NoSoundServer, std::move(detail)}; }

    // "no microphone is connected", "the microphone cannot be opened: {}",
    // "the microphone's format is not supported: {}", "the sound server cannot be reached: {}".
    std::string display() const;
    bool operator==(const AudioError&) const = default;
};

}  // namespace murel::audio

template <>
struct fmt::formatter<murel::audio::AudioError> : fmt::formatter<std::string> {
    auto format(const murel::audio::AudioError& error, format_context& ctx) const {
        return fmt::formatter<std::string>::format(error.display(), ctx);
    }
};
