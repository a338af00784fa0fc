// The embedded page table against the ui/ folder it was built from.
#include "app/shell/pages.h"
#include "test_paths.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace murel::app::shell {
namespace {

namespace fs = std::filesystem;
// The page folder in the source tree; every test here checks the embedded table against its files.
const fs::path kUi = fs::path(murel::test::source_dir()) / "ui";

std::string read_file(const fs::path& path) {
    // Binary mode keeps the bytes exactly as stored, so the comparison with the embedded page sees
    // no newline translation.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Builds a script source in the form the security policy uses: the SHA-256 digest of the bytes,
// base64-encoded, wrapped as 'sha256-…' in single quotes.
std::string source_of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    // A 32-byte digest encodes to 44 characters plus a terminator, so 64 is enough; the resize
    // below cuts the string to the count the encoder returns, dropping the terminator and padding.
    std::string base64(64, '\0');
    base64.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length))));
    return "'sha256-" + base64 + "'";
}

TEST(PageTable, HoldsEveryPageFileWithItsExactBytes) {
    std::vector<std::string> paths;
    // Each file name gets a leading slash, the form the table uses, and the sort means the table
    // must list its pages in sorted order as well.
    for (const auto& entry : fs::directory_iterator(kUi)) paths.push_back("/" + entry.path().filename().string());
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> table;
    for (const auto& entry : page_entries()) table.emplace_back(entry.path);
    EXPECT_EQ(table, paths);
    EXPECT_EQ(table.size(), 10u);
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto bytes = page_bytes(path);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, read_file(kUi / path.substr(1)));
    }
}

TEST(PageTable, PagesAreStoredCompressed) {
    for (const auto& entry : page_entries()) {
        SCOPED_TRACE(std::string(entry.path));
        // The PNG is already compressed: Brotli stores it (a few bytes more); text shrinks.
        if (entry.path.ends_with(".png")) EXPECT_LE(entry.stored.size(), entry.plain_size + 16);
        else EXPECT_LT(entry.stored.size(), entry.plain_size);
    }
}

TEST(PageTable, LogoIsAnEightyPixelPng) {
    // A PNG starts with an 8-byte signature, then the header chunk's length and type (4 bytes
    // each), so the width sits at offset 16 and the height at 20; hence at least 24 bytes.
    auto logo = page_bytes("/logo.png");
    ASSERT_TRUE(logo);
    ASSERT_GE(logo->size(), 24u);
    EXPECT_EQ(logo->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](std::size_t at) {
        // Each char goes through uint8_t first so a byte such as 0x89 is not sign-extended before
        // shifting.
        return (std::uint32_t(std::uint8_t((*logo)[at])) << 24) | (std::uint32_t(std::uint8_t((*logo)[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t((*logo)[at + 2])) << 8) | std::uint32_t(std::uint8_t((*logo)[at + 3]));
    };
    EXPECT_EQ(be32(16), 80u);
    EXPECT_EQ(be32(20), 80u);
}

TEST(PageTable, PathsAreExact) {
    // Lookups are exact: no leading slash, other case, a trailing slash, an unknown file, empty or
    // a bare slash all give neither bytes nor a policy.
    for (const char* path : {"index.html", "/INDEX.HTML", "/index.html/", "/missing.js", "", "/"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(page_bytes(path));
        EXPECT_FALSE(security_policy_header(path));
    }
}

TEST(PageTable, ScriptSourcesAreTheSortedDigestsOfTheScriptFiles) {
    std::vector<std::string> expected;
    for (const auto& entry : fs::directory_iterator(kUi))
        if (entry.path().extension() == ".js") expected.push_back(source_of(read_file(entry.path())));
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> sources(script_sources().begin(), script_sources().end());
    EXPECT_EQ(sources, expected);
    EXPECT_EQ(sources.size(), 5u);
}

TEST(PageTable, HtmlPagesCarryThePolicyWithTheScriptDigests) {
    std::string digests;
    // Each digest is joined with a leading space, so the list follows 'self' directly in the
    // script-src directive.
    for (auto source : script_sources()) (digests += ' ') += source;
    const std::string expected = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'" + digests +
                                 "; img-src 'self' data:";
    for (const char* path : {"/index.html", "/overlay.html"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(security_policy_header(path), expected);
    }
    // Only the HTML pages carry a policy header.
    EXPECT_FALSE(security_policy_header("/settings.js"));
    EXPECT_FALSE(security_policy_header("/style.css"));
}

TEST(PageTable, ContentTypesFollowTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},      {"/settings.js", "text/javascript; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"},        {"/logo.png", "image/png"},
        {"/other.bin", "application/octet-stream"},
    };
    for (auto [path, type] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(content_type(path), type);
    }
}

TEST(PageTable, BrokenStoredBytesGiveNothing) {
    const auto& entry = page_entries().front();
    std::string broken(entry.stored);
    broken[broken.size() / 2] ^= 0x5a;
    // A stream cut to half its length gives nothing.
    EXPECT_FALSE(detail::decompress(broken.substr(0, broken.size() / 2), entry.plain_size));
    // Asking for one byte more than the stream decodes to also gives nothing: the expected size
    // must match exactly.
    EXPECT_FALSE(detail::decompress(entry.stored, entry.plain_size + 1));
    EXPECT_EQ(detail::decompress(entry.stored, entry.plain_size)->size(), entry.plain_size);
}

}  // namespace
}  // namespace murel::app::shell
