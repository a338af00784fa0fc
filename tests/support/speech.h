#pragma once
// Test audio: speech generated with espeak-ng (converted to 16 kHz mono f32 with sox), silence,
// tones and noise, and small helpers to lay them end to end with known boundaries.
#include <cstdint>
#include <string>
#include <vector>

namespace murel::test {

inline constexpr int kRate = 16000;

// Speaks `text` with espeak-ng in the given voice ("en", "ru", ...) and returns 16 kHz mono
// samples. Results are cached per (voice, text) in the build tree. Throws on failure.
std::vector<float> speak(const std::string& text, const std::string& voice = "en");

std::vector<float> silence(double seconds);
std::vector<float> tone(double seconds, double hz, double amplitude);
std::vector<float> noise(double seconds, double amplitude, std::uint32_t seed = 1);

// Appends `part` to `out` and returns the (start, end) sample positions it occupies.
std::pair<std::size_t, std::size_t> append(std::vector<float>& out, const std::vector<float>& part);

// Writes 16-bit PCM mono WAV at 16 kHz (for tools that want a file).
void write_wav(const std::string& path, const std::vector<float>& samples, int rate = kRate);

// A fresh private folder under the build tree's temporary area; removed by the caller.
std::string temp_dir(const std::string& prefix);

}  // namespace murel::test
