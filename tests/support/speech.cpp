/*
 * Makes test audio as float samples at kRate: speech is rendered once by espeak-ng, converted by
 * sox to raw 16-bit mono and cached on disk, while silence, tones and seeded noise are computed
 * directly. Callers join the pieces with append to learn where each one sits, and can save the
 * result with write_wav.
 */
#include "speech.h"
#include "test_paths.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace murel::test {

namespace {

// Wraps the string in single quotes for the shell; each embedded quote becomes '\'' (close,
// escaped quote, reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

fs::path cache_dir() {
    fs::path dir = fs::path(murel::test::binary_dir()) / "test-speech";
    fs::create_directories(dir);
    return dir;
}

}  // namespace

std::vector<float> speak(const std::string& text, const std::string& voice) {
    // The newline keeps ("a","bc") and ("ab","c") from hashing the same input.
    auto key = std::hash<std::string>{}(voice + "\n" + text);
    fs::path raw = cache_dir() / fmt::format("{}-{:016x}.s16", voice, key);
    if (!fs::exists(raw)) {
        fs::path wav = raw;
        // The pid in the scratch names keeps parallel test processes from writing the same files.
        wav.replace_extension(fmt::format(".{}.wav", ::getpid()));
        fs::path tmp = raw;
        tmp.replace_extension(fmt::format(".{}.tmp", ::getpid()));
        std::string cmd = fmt::format("espeak-ng -v {} -s 150 -w {} {} >/dev/null 2>&1 && "
                                      "sox {} -t raw -r 16000 -c 1 -e signed-integer -b 16 {} >/dev/null 2>&1",
                                      quote(voice), quote(wav.string()), quote(text), quote(wav.string()),
                                      quote(tmp.string()));
        // The && lets sox run only after espeak-ng succeeded.
        int rc = std::system(cmd.c_str());
        fs::remove(wav);
        if (rc != 0) throw std::runtime_error("espeak-ng or sox failed for: " + text);
        // The cache file appears only by rename once sox has finished, so no reader sees half a
        // file.
        fs::rename(tmp, raw);
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> out;
    std::int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), 2)) out.push_back(static_cast<float>(s) / 32768.0f);
    return out;
}

// The sample count is truncated, so 0.5 s gives 8000 samples.
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * kRate), 0.0f); }

std::vector<float> tone(double seconds, double hz, double amplitude) {
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
    return out;
}

std::vector<float> noise(double seconds, double amplitude, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
    for (auto& v : out) v = static_cast<float>(amplitude) * dist(rng);
    return out;
}

// The range is half-open: adding 8000 samples to 16000 returns (16000, 24000).
std::pair<std::size_t, std::size_t> append(std::vector<float>& out, const std::vector<float>& part) {
    std::size_t start = out.size();
    out.insert(out.end(), part.begin(), part.end());
    return {start, out.size()};
}

void write_wav(const std::string& path, const std::vector<float>& samples, int rate) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    // 36 counts "WAVE", the 24-byte fmt chunk and the 8-byte data header.
    u32(36 + data);
    f.write("WAVEfmt ", 8);
    u32(16);
    // PCM format 1, then one channel.
    u16(1);
    u16(1);
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * 2));
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(data);
    for (float v : samples) {
        // Out-of-range values are clamped first, so 1.5 is written as 32767.
        float c = std::fmax(-1.0f, std::fmin(1.0f, v));
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0f))));
    }
}

std::string temp_dir(const std::string& prefix) {
    fs::path base = fs::path(murel::test::binary_dir()) / "test-tmp";
    fs::create_directories(base);
    std::string templ = (base / (prefix + ".XXXXXX")).string();
    // mkdtemp fills in the XXXXXX in place, which is why the writable buffer is passed.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}

}  // namespace murel::test
