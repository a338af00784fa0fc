#pragma once
// The log target of the audio module's portable files.
#include <string_view>

namespace murel::audio {

inline constexpr std::string_view kTarget = "murel_audio";

}  // namespace murel::audio
