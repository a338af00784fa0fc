#pragma once
// The models the model store's tests download, on both systems: random bytes with their digest and
// the catalogue entry that names them, where the two sources serve them, where the store keeps
// their files, and the progress calls a download makes. The digest is the test program's own:
// each program that includes this defines `sha256_hex`.
#include "app/store/models.h"
#include "app/system/system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murel::test {

// SHA-256 of `bytes` in lower-case hex, defined by the test program.
std::string sha256_hex(std::string_view bytes);

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// A catalogue entry for test content; owns its texts.
struct TestModel {
    std::string file, sha, repo = "owner/models", revision = std::string(40, 'a');
    std::string data;
    bool mirrored = true;
    app::ModelFile entry() const { return {file, sha, repo, revision, data.size(), mirrored}; }

    // Below the address of the maker's source and of the repository.
    std::string maker_path() const { return "/" + file; }
    std::string repo_path() const { return "/" + repo + "/resolve/" + revision + "/" + file; }

    // The model's files in the store.
    std::filesystem::path path() const { return app::system::models_dir() / file; }
    std::filesystem::path part() const { return app::system::models_dir() / (file + ".part"); }
    std::filesystem::path marker() const { return app::system::models_dir() / (file + ".verified"); }
};

inline TestModel make_model(std::string file, std::size_t size, bool mirrored = true, unsigned seed = 7) {
    TestModel m;
    m.file = std::move(file);
    m.data = random_bytes(size, seed);
    m.sha = sha256_hex(m.data);
    m.mirrored = mirrored;
    return m;
}

// The file is in place, byte for byte, with its marker and no partial file left.
inline void expect_proven(const TestModel& m) {
    auto bytes = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(bytes(m.path()), m.data);
    EXPECT_EQ(bytes(m.marker()), m.sha);
    EXPECT_FALSE(std::filesystem::exists(m.part()));
    EXPECT_TRUE(app::model_ready(m.entry()));
}

// The progress calls of one download: (done, total).
struct Progress {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    app::DownloadProgress callback() {
        return [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    }
};

}  // namespace murel::test
