// Writes a whisper.cpp speech model in the engine's GGML file layout, with seeded random weights:
// the engine loads it, detects a language and produces timed segments. The text it produces is
// meaningless. By default the model is small, fast enough for tests; on request it has the sizes
// of a real model, so that benchmarks see the real amount of work (such files are written at
// benchmark time, never kept with the sources):
//
//   modelgen <output> [seed] [shape]
//
// shape: "test" (default: 64 wide, one layer each), "tiny" (384 wide, 4 + 4 layers), "base" (512
// wide, 6 + 6 layers), "turbo-encoder" (the default model's encoder, 1280 wide with 32 layers and
// 128 mel bins, and its 4 decoder layers).
//
// Layout: magic, eleven i32 hyper-parameters, the mel filter bank (n_mel, n_fft, floats), the
// vocabulary (count, then length-prefixed byte strings), then each tensor as
// (n_dims, name length, type, ne[0..n_dims), name, data).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;
constexpr int kVocab = 51865;      // multilingual size: language tokens exist
constexpr int kTextTokens = 50257; // ids 0..50256 come from the file; the rest are specials
constexpr int kAudioCtx = 1500;
constexpr int kTextCtx = 448;
constexpr int kFft = 201;

struct Shape {
    const char* name;
    int state;  // width of the encoder and of the decoder
    int heads;
    int encoder_layers;
    int decoder_layers;
    int mels;
};
constexpr Shape kShapes[] = {
    {"test", 64, 1, 1, 1, 80},
    {"tiny", 384, 6, 4, 4, 80},
    {"base", 512, 8, 6, 6, 80},
    {"turbo-encoder", 1280, 20, 32, 4, 128},
};
Shape shape = kShapes[0];
constexpr int kTypeF32 = 0;
constexpr int kTypeF16 = 1;

class Writer {
public:
    explicit Writer(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}
    bool ok() const { return static_cast<bool>(out_); }
    void bytes(const void* data, std::size_t n) { out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n)); }
    void i32(std::int32_t v) { bytes(&v, sizeof v); }
    void u32(std::uint32_t v) { bytes(&v, sizeof v); }
    void f32(float v) { bytes(&v, sizeof v); }
    bool close() {
        out_.close();
        return static_cast<bool>(out_);
    }

private:
    std::ofstream out_;
};

std::uint16_t to_half(float value) {
    std::uint32_t x;
    std::memcpy(&x, &value, sizeof x);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const int exponent = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
    std::uint32_t mantissa = x & 0x7fffffu;
    if (exponent <= 0) {
        if (exponent < -10) return static_cast<std::uint16_t>(sign);
        mantissa |= 0x800000u;
        const int shift = 14 - exponent;
        std::uint32_t half = mantissa >> shift;
        if ((mantissa >> (shift - 1)) & 1u) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    std::uint32_t half = sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
    if (mantissa & 0x1000u) ++half;  // round to nearest
    return static_cast<std::uint16_t>(half);
}

// GPT-2's byte order for the first 256 tokens: printable bytes first, the rest after them, so
// that id 220 is the space as in the real vocabulary.
std::vector<std::string> byte_tokens() {
    std::vector<int> order;
    for (int b = '!'; b <= '~'; ++b) order.push_back(b);
    for (int b = 0xA1; b <= 0xAC; ++b) order.push_back(b);
    for (int b = 0xAE; b <= 0xFF; ++b) order.push_back(b);
    std::set<int> seen(order.begin(), order.end());
    for (int b = 0; b < 256; ++b)
        if (!seen.count(b)) order.push_back(b);
    std::vector<std::string> tokens;
    for (int b : order) tokens.emplace_back(1, static_cast<char>(b));
    return tokens;
}

std::vector<std::string> vocabulary(std::mt19937& rng) {
    std::vector<std::string> tokens = byte_tokens();
    tokens.push_back(" -");
    tokens.push_back(" '");
    std::set<std::string> used(tokens.begin(), tokens.end());
    static const char* onsets[] = {"b", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "st", "tr", "ch", "sh", ""};
    static const char* vowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "ai"};
    static const char* codas[] = {"", "n", "r", "s", "t", "nd", "ng", "l"};
    std::uniform_int_distribution<int> syllables(1, 3), onset(0, 19), vowel(0, 7), coda(0, 7), space(0, 3);
    while (static_cast<int>(tokens.size()) < kTextTokens - 1) {
        std::string word = space(rng) ? " " : "";
        for (int s = syllables(rng); s > 0; --s) {
            word += onsets[onset(rng)];
            word += vowels[vowel(rng)];
            word += codas[coda(rng)];
        }
        if (used.insert(word).second) tokens.push_back(word);
    }
    tokens.emplace_back();  // id 50256: the empty token of the multilingual vocabulary
    return tokens;
}

// Triangular filters spaced on the mel scale over the 201 FFT bins of 16 kHz audio.
std::vector<float> mel_filters() {
    const int kMels = shape.mels;
    auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<double> edges(kMels + 2);
    for (int i = 0; i < kMels + 2; ++i) edges[i] = hz(mel(8000.0) * i / (kMels + 1));
    std::vector<float> filters(static_cast<std::size_t>(kMels) * kFft, 0.0f);
    for (int m = 0; m < kMels; ++m) {
        for (int k = 0; k < kFft; ++k) {
            const double f = 8000.0 * k / (kFft - 1);
            const double rise = (f - edges[m]) / (edges[m + 1] - edges[m]);
            const double fall = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
            filters[static_cast<std::size_t>(m) * kFft + k] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * 2.0 / (edges[m + 2] - edges[m]));
        }
    }
    return filters;
}

// The decoder is steered so that one window decodes in four steps: <|0.00|>, one word, the last
// timestamp, end of text. Each decoding position gets a large component along its own axis of
// the model's state (the positions after the start-of-transcript, language and task tokens), and
// the token that should follow carries the same axis in its embedding, so it wins clearly. A
// random model would otherwise emit text until the context is full and retry at every
// temperature, which takes minutes. Positions 0 and 1 stay random: language detection varies.
constexpr int kAxisFirstTimestamp = 5;
constexpr int kAxisWord = 3;
constexpr int kAxisLastTimestamp = 4;
constexpr int kAxisEnd = 2;
constexpr float kSteer = 40.0f;
constexpr float kPick = 3.0f;
constexpr int kEot = 50257;        // end of text in the multilingual vocabulary
constexpr int kFirstTimestamp = 50364;
constexpr int kWordToken = 1000;

std::vector<float> decoder_positions(std::mt19937& rng) {
    const int kState = shape.state;
    std::normal_distribution<float> normal(0.0f, 0.02f);
    std::vector<float> values(static_cast<std::size_t>(kState) * kTextCtx);
    for (float& v : values) v = normal(rng);
    for (int p = 2; p < kTextCtx; ++p) {
        const int axis = p == 2 ? kAxisFirstTimestamp : p == 3 ? kAxisWord : p == 4 ? kAxisLastTimestamp : kAxisEnd;
        values[static_cast<std::size_t>(p) * kState + axis] += kSteer;
    }
    return values;
}

std::vector<float> token_embedding(std::mt19937& rng) {
    const int kState = shape.state;
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> values(static_cast<std::size_t>(kState) * kVocab);
    for (float& v : values) v = normal(rng);
    auto row = [&](int token) { return values.begin() + static_cast<long>(token) * kState; };
    row(kFirstTimestamp)[kAxisFirstTimestamp] += kPick;
    row(kWordToken)[kAxisWord] += kPick;
    row(kVocab - 1)[kAxisLastTimestamp] += kPick;
    row(kEot)[kAxisEnd] += kPick;
    return values;
}

enum class Fill { Random, Ones, Zeros };

struct Tensors {
    Writer& out;
    std::mt19937& rng;

    void write(const std::string& name, std::vector<std::int32_t> ne, int type, Fill fill, float scale = 0.1f) {
        out.i32(static_cast<std::int32_t>(ne.size()));
        out.i32(static_cast<std::int32_t>(name.size()));
        out.i32(type);
        std::size_t count = 1;
        for (std::int32_t n : ne) {
            out.i32(n);
            count *= static_cast<std::size_t>(n);
        }
        out.bytes(name.data(), name.size());
        std::normal_distribution<float> normal(0.0f, scale);
        std::vector<float> values(count);
        for (float& v : values) v = fill == Fill::Ones ? 1.0f : fill == Fill::Zeros ? 0.0f : normal(rng);
        if (type == kTypeF16) {
            std::vector<std::uint16_t> half(count);
            for (std::size_t i = 0; i < count; ++i) half[i] = to_half(values[i]);
            out.bytes(half.data(), half.size() * sizeof(std::uint16_t));
        } else {
            out.bytes(values.data(), values.size() * sizeof(float));
        }
    }

    void write_values(const std::string& name, std::vector<std::int32_t> ne, int type, const std::vector<float>& values) {
        out.i32(static_cast<std::int32_t>(ne.size()));
        out.i32(static_cast<std::int32_t>(name.size()));
        out.i32(type);
        for (std::int32_t n : ne) out.i32(n);
        out.bytes(name.data(), name.size());
        if (type == kTypeF16) {
            std::vector<std::uint16_t> half(values.size());
            for (std::size_t i = 0; i < values.size(); ++i) half[i] = to_half(values[i]);
            out.bytes(half.data(), half.size() * sizeof(std::uint16_t));
        } else {
            out.bytes(values.data(), values.size() * sizeof(float));
        }
    }

    void linear(const std::string& prefix, int in, int outn, bool bias = true) {
        write(prefix + ".weight", {in, outn}, kTypeF16, Fill::Random, 1.0f / std::sqrt(static_cast<float>(in)));
        if (bias) write(prefix + ".bias", {outn}, kTypeF32, Fill::Random, 0.02f);
    }

    void norm(const std::string& prefix, int n) {
        write(prefix + ".weight", {n}, kTypeF32, Fill::Ones);
        write(prefix + ".bias", {n}, kTypeF32, Fill::Zeros);
    }

    void attention(const std::string& prefix, int n) {
        linear(prefix + ".query", n, n);
        linear(prefix + ".key", n, n, false);
        linear(prefix + ".value", n, n);
        linear(prefix + ".out", n, n);
    }

    void mlp(const std::string& prefix, int n) {
        norm(prefix + ".mlp_ln", n);
        linear(prefix + ".mlp.0", n, 4 * n);
        linear(prefix + ".mlp.2", 4 * n, n);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: modelgen <output> [seed] [test|tiny|base|turbo-encoder]\n";
        return 2;
    }
    const std::string path = argv[1];
    unsigned seed = 1234u;
    try {
        if (argc >= 3) seed = static_cast<unsigned>(std::stoul(argv[2]));
    } catch (const std::exception&) {
        std::cerr << "modelgen: the seed must be a number\n";
        return 2;
    }
    if (argc == 4) {
        const Shape* found = nullptr;
        for (const Shape& s : kShapes)
            if (std::strcmp(s.name, argv[3]) == 0) found = &s;
        if (!found) {
            std::cerr << "modelgen: unknown shape " << argv[3] << "\n";
            return 2;
        }
        shape = *found;
    }
    const int kState = shape.state, kHeads = shape.heads, kMels = shape.mels;
    std::mt19937 rng(seed);

    const std::string temp = path + ".tmp";
    Writer out(temp);
    if (!out.ok()) {
        std::cerr << "modelgen: cannot write " << temp << "\n";
        return 1;
    }
    out.u32(kMagic);
    for (std::int32_t v : {kVocab, kAudioCtx, kState, kHeads, shape.encoder_layers, kTextCtx, kState, kHeads,
                           shape.decoder_layers, kMels, kTypeF16})
        out.i32(v);

    out.i32(kMels);
    out.i32(kFft);
    for (float f : mel_filters()) out.f32(f);

    const std::vector<std::string> tokens = vocabulary(rng);
    out.i32(static_cast<std::int32_t>(tokens.size()));
    for (const std::string& t : tokens) {
        out.u32(static_cast<std::uint32_t>(t.size()));
        out.bytes(t.data(), t.size());
    }

    Tensors t{out, rng};
    t.write("encoder.positional_embedding", {kState, kAudioCtx}, kTypeF32, Fill::Random, 0.02f);
    t.write("encoder.conv1.weight", {3, kMels, kState}, kTypeF16, Fill::Random, 0.1f);
    t.write("encoder.conv1.bias", {1, kState}, kTypeF32, Fill::Random, 0.02f);
    t.write("encoder.conv2.weight", {3, kState, kState}, kTypeF16, Fill::Random, 0.1f);
    t.write("encoder.conv2.bias", {1, kState}, kTypeF32, Fill::Random, 0.02f);
    t.norm("encoder.ln_post", kState);
    for (int i = 0; i < shape.encoder_layers; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        t.mlp(p, kState);
        t.norm(p + ".attn_ln", kState);
        t.attention(p + ".attn", kState);
    }
    t.write_values("decoder.positional_embedding", {kState, kTextCtx}, kTypeF32, decoder_positions(rng));
    t.write_values("decoder.token_embedding.weight", {kState, kVocab}, kTypeF16, token_embedding(rng));
    t.norm("decoder.ln", kState);
    for (int i = 0; i < shape.decoder_layers; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        t.mlp(p, kState);
        t.norm(p + ".attn_ln", kState);
        t.attention(p + ".attn", kState);
        t.norm(p + ".cross_attn_ln", kState);
        t.attention(p + ".cross_attn", kState);
    }
    if (!out.close()) {
        std::cerr << "modelgen: writing " << temp << " failed\n";
        std::remove(temp.c_str());
        return 1;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::cerr << "modelgen: cannot move " << temp << " to " << path << "\n";
        return 1;
    }
    return 0;
}
