/*
 * Tests the model store through download_model, using a loopback HTTP server that can honour or
 * ignore ranges, start a range elsewhere, cut, truncate or lengthen bodies, redirect, or return an
 * error status. It also covers the catalogue entries, the addresses built from them, and the
 * address, protocol, file-name and Content-Range checks. The ModelStore fixture points the two
 * model sources at the server's /maker and /repo prefixes and restores the previous sources
 * afterwards. Each test then inspects the model file, its ".part" partial, its ".verified" marker,
 * the requests the server saw, the progress calls and the captured log lines.
 */
#include "app/store/models.h"

#include "app/system/system.h"
#include "common/log_capture.h"
#include "home.h"
#include "loopback_server.h"
#include "model_files.h"
#include "test_paths.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace murel;
using namespace murel::app;
namespace fs = std::filesystem;
using test::Behaviour;
using test::expect_proven;
using test::honour;
using test::LoopbackServer;
using test::range_from;
using test::redirect;
using test::status;
using test::with;

// The test models' digests, through OpenSSL rather than the store's own code.
std::string murel::test::sha256_hex(std::string_view bytes) {
    // EVP_MAX_MD_SIZE covers any digest OpenSSL returns; for SHA-256, length comes back as 32.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two lowercase hex characters, high nibble first, so a 32-byte digest gives
    // the 64 characters that the catalogue digests are checked against.
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

namespace {

using test::Progress;
using test::TestModel;

// With mirrored false the entry has only the repository source, as the single-source tests below
// rely on; the seed makes different models differ in content.
TestModel make_model(std::size_t size, bool mirrored = true, unsigned seed = 7) {
    return test::make_model("test-model.bin", size, mirrored, seed);
}

class ModelStore : public testing::Test {
protected:
    void SetUp() override {
        previous_ = model_sources();
        // The maker prefix comes first, so the first request of a mirrored entry goes to /maker
        // and the repository is the fallback.
        set_model_sources({server.base() + "/maker", server.base() + "/repo"});
    }
    // Restoring the saved sources keeps this fixture's loopback addresses from reaching later
    // tests.
    void TearDown() override { set_model_sources(previous_); }

    std::string maker_path(const TestModel& m) { return "/maker" + m.maker_path(); }
    std::string repo_path(const TestModel& m) { return "/repo" + m.repo_path(); }
    std::string address(const std::string& path) { return server.base() + path; }

    // The models folder lies under the test's temporary home; a file planted at data/Murel there
    // makes it unwritable, as one test below does.
    fs::path folder() { return system::models_dir(); }
    fs::path part(const TestModel& m) { return folder() / (m.file + ".part"); }
    fs::path marker(const TestModel& m) { return folder() / (m.file + ".verified"); }
    fs::path file(const TestModel& m) { return folder() / m.file; }

    test::TempHome home;
    LoopbackServer server;
    ModelSources previous_;
    // The shared cancel flag is passed to every download_model call; a test sets it to stop a
    // transfer and clears it to go on.
    SharedFlag cancel = make_flag();
};

}  // namespace

TEST(ModelCatalogue, EntriesAndAddresses) {
    struct Case {
        ModelFile entry;
        std::string_view file;
        std::uint64_t size;
        bool mirrored;
    } cases[] = {
        {COMPACT_MODEL, "ggml-large-v3-turbo-q5_0.bin", 574041195ULL, true},
        {FULL_MODEL, "ggml-large-v3-turbo.bin", 1624555275ULL, true},
        {DETECTOR_MODEL, "ggml-silero-v5.1.2.bin", 885098ULL, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.entry.file, c.file);
        EXPECT_EQ(c.entry.size, c.size);
        EXPECT_EQ(c.entry.mirrored, c.mirrored);
        // Digests are 64 hex characters and revisions are 40 characters.
        EXPECT_EQ(c.entry.sha256.size(), 64u);
        EXPECT_EQ(c.entry.revision.size(), 40u);
    }
    EXPECT_EQ(COMPACT_MODEL.repo, FULL_MODEL.repo);
    EXPECT_EQ(DETECTOR_MODEL.repo, "ggml-org/whisper-vad");
    EXPECT_EQ(DETECTOR_MODEL.sha256, "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf");

    ModelSources sources{"https://maker.example/m/", "https://repo.example"};
    // The maker base ends in '/' and no second slash is added. The repository address is base,
    // repo, "resolve", the pinned revision and the file name.
    EXPECT_EQ(source_addresses(COMPACT_MODEL, sources),
              (std::vector<std::string>{
                  "https://maker.example/m/ggml-large-v3-turbo-q5_0.bin",
                  "https://repo.example/" + std::string(SPEECH_MODEL_REPO) +
                      "/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-large-v3-turbo-q5_0.bin"}));
    // A non-mirrored entry gets only the repository address.
    EXPECT_EQ(source_addresses(DETECTOR_MODEL, sources),
              (std::vector<std::string>{"https://repo.example/ggml-org/whisper-vad/resolve/"
                                        "9ffd54a1e1ee413ddf265af9913beaf518d1639b/ggml-silero-v5.1.2.bin"}));
    // The default sources give HTTPS addresses only.
    for (const auto& address : source_addresses(FULL_MODEL, ModelSources{}))
        EXPECT_TRUE(address.starts_with("https://")) << address;
}

TEST(ModelCatalogue, RedirectsNeverLeaveHttps) {
    struct Case {
        const char* address;
        const char* protocols;
    } cases[] = {
        {"https://huggingface.co/x", "https"},
        {"HTTPS://host/x", "https"},
        {"http://127.0.0.1:8080/x", "http,https"},
        {"http://example.com/x", "https"},
        {"ftp://host/x", "https"},
        {"file:///etc/passwd", "https"},
    };
    // The scheme is matched case-insensitively. Only a plain-HTTP address on this computer may
    // also use "http"; any other address, even one starting with http, ftp or file, is limited to
    // "https".
    for (const auto& c : cases) EXPECT_EQ(allowed_protocols(c.address), c.protocols) << c.address;
}

// HTTPS anywhere; plain HTTP only to this computer, with a host no client could read otherwise.
TEST(ModelCatalogue, PlainHttpOnlyToThisComputer) {
    struct Case {
        const char* address;
        bool allowed;
    } cases[] = {
        {"https://huggingface.co/x", true},
        {"HTTPS://models.example/x", true},
        {"http://127.0.0.1:8080/x", true},
        {"HTTP://LOCALHOST/x", true},
        {"http://localhost:1", true},
        {"http://127.5.6.7/x", true},
        {"http://[::1]:8080/x", true},
        {"http://huggingface.co/x", false},
        {"http://10.0.0.1/x", false},
        {"http://0.0.0.0:8080/x", false},
        {"http://127.0.0.1.example.com/x", false},
        {"http://127.0.0.1@example.com/x", false},
        {"http://127.0.0.1\\@example.com/x", false},
        {"http://localhost.example.com/x", false},
        {"http://127.0.0.256/x", false},
        {"http://127.1/x", false},
        {"http://[::1]x/", false},
        {"http://[::2]/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed_address(c.address), c.allowed) << c.address;
}

// A catalogue's file names stay in the models folder, whatever the catalogue (the test mode's own
// comes from a file).
TEST(ModelCatalogue, FileNamesArePlainNames) {
    struct Case {
        const char* file;
        bool plain;
    } cases[] = {
        {"ggml-large-v3-turbo.bin", true}, {"model..bin", true},   {".hidden", true},    {"a b.bin", true},
        {"", false},                       {".", false},            {"..", false},        {"../x.bin", false},
        {"a/b.bin", false},                {"/etc/passwd", false},  {"a\\b.bin", false}, {"..\\x.bin", false},
        {"C:x.bin", false},                {"C:\\x.bin", false},  {"x.bin:stream", false}, {"x.bin.", false},
        {".. ", false},                    {"x.bin ", false},       {"a\nb.bin", false},  {"a\x7f", false},
    };
    // Accepted: dots inside a name, a leading dot and spaces inside. Refused: empty, "." and "..",
    // '/' or '\\' separators, drive letters, a colon, a trailing dot or space, and control
    // characters such as line feed and DEL.
    for (const auto& c : cases) EXPECT_EQ(plain_file_name(c.file), c.plain) << c.file;
    // Every built-in catalogue entry must pass the same check.
    for (const ModelFile& entry : {COMPACT_MODEL, FULL_MODEL, DETECTOR_MODEL}) EXPECT_TRUE(plain_file_name(entry.file));
}

TEST(ModelCatalogue, ContentRangeStart) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> start;
    } cases[] = {
        {"bytes 100-199/200", 100}, {"bytes 0-9/10", 0}, {"Bytes  5-9/*", 5}, {"", std::nullopt},
        {"bytes */200", std::nullopt}, {"items 1-2/3", std::nullopt}, {"bytes 12", std::nullopt},
    };
    // The unit is matched case-insensitively and extra spaces are tolerated. The result is the
    // first byte of the range, while "*" ranges, other units or a missing range give nullopt.
    for (const auto& c : cases) EXPECT_EQ(app::detail::content_range_start(c.value), c.start) << c.value;
}

TEST(ModelCatalogue, ErrorTexts) {
    struct Case {
        DownloadError error;
        const char* display;
    } cases[] = {
        {DownloadError::failed("x: status code 404"), "the model could not be downloaded: x: status code 404"},
        {DownloadError::damaged(),
         "the downloaded model is damaged (checksum mismatch); it was deleted and will be downloaded again"},
        {DownloadError::disk("No space left on device"),
         "not enough disk space or the models folder is not writable: No space left on device"},
        {DownloadError::cancelled(), "cancelled"},
    };
    // Each kind wraps its reason in its own sentence, except Cancelled, which shows only
    // "cancelled".
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST_F(ModelStore, DownloadsVerifiesAndMarks) {
    auto m = make_model(3 * 1024 * 1024 + 123);
    server.on(maker_path(m), honour(m.data));
    Progress progress;
    // The progress callback receives (bytes done, total bytes).
    auto result = download_model(m.entry(), cancel, progress.callback());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, file(m));
    expect_proven(m);
    // Progress starts at (0, total) and ends at (total, total); total never changes and bytes done
    // never decreases.
    ASSERT_GE(progress.calls.size(), 2u);
    EXPECT_EQ(progress.calls.front().first, 0u);
    EXPECT_EQ(progress.calls.front().second, m.data.size());
    EXPECT_EQ(progress.calls.back().first, m.data.size());
    for (std::size_t i = 0; i < progress.calls.size(); ++i) {
        EXPECT_EQ(progress.calls[i].second, m.data.size());
        if (i) {
            EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);
        }
    }
    auto requests = server.seen().size();
    // The server records each request's User-Agent, path and Range header.
    EXPECT_EQ(server.seen()[0].agent, "Murel/1.0.0 (Linux)");

    // A proven file costs no request and no progress call.
    Progress again;
    // Once the file and its marker are in place, a second call returns at once, with no request
    // and no progress call.
    ASSERT_TRUE(download_model(m.entry(), cancel, again.callback()).has_value());
    EXPECT_TRUE(again.calls.empty());
    EXPECT_EQ(server.seen().size(), requests);
}

TEST_F(ModelStore, ResumesAnInterruptedTransferByteForByte) {
    auto m = make_model(2 * 1024 * 1024 + 77);
    // The maker's server drops the connection part-way; the repository honours the range.
    server.on(maker_path(m), with(Behaviour::Cut, m.data, 1500000));
    server.on(repo_path(m), honour(m.data));
    log::ScopedCapture capture;
    Progress progress;
    auto result = download_model(m.entry(), cancel, progress.callback());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    expect_proven(m);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].range, "");
    ASSERT_TRUE(seen[1].range.starts_with("bytes=")) << seen[1].range;
    // The resume point follows "bytes=". It lies between 1 and 1,500,000, because it is the number
    // of bytes kept in the partial, which may be fewer than the cut sent.
    auto resumed_at = std::stoull(seen[1].range.substr(6));
    EXPECT_GT(resumed_at, 0u);
    EXPECT_LE(resumed_at, 1500000u);
    // The second transfer starts its progress at the kept bytes.
    bool found = false;
    for (const auto& call : progress.calls) found = found || call.first == resumed_at;
    EXPECT_TRUE(found);
    auto lines = capture->lines();
    // The failed maker source gives one log line naming its address; the successful source logs
    // nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "murel::models");
    EXPECT_TRUE(lines[0].message.starts_with("model source failed: " + address(maker_path(m)) +
                                             ": the model could not be downloaded: "))
        << lines[0].message;
}

TEST_F(ModelStore, KeptPartialIsResumedWithARange) {
    auto m = make_model(1024 * 1024 + 5);
    // A 1000-byte prefix of the real data is left as the partial, so the request asks for
    // "bytes=1000-" and progress starts at 1000.
    test::write_all(part(m), m.data.substr(0, 1000));
    server.on(maker_path(m), honour(m.data));
    Progress progress;
    ASSERT_TRUE(download_model(m.entry(), cancel, progress.callback()).has_value());
    expect_proven(m);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].range, "bytes=1000-");
    EXPECT_EQ(progress.calls.front().first, 1000u);
}

TEST_F(ModelStore, AServerThatIgnoresTheRangeStartsTheFileAgain) {
    auto m = make_model(700000);
    // With Behaviour::Ignore the server sends the whole body despite the Range header, so the 5000
    // kept bytes are dropped and progress starts again at 0; the proof shows none of the 'z' bytes
    // remain.
    test::write_all(part(m), std::string(5000, 'z'));  // bytes that are not the file's
    server.on(maker_path(m), with(Behaviour::Ignore, m.data));
    Progress progress;
    ASSERT_TRUE(download_model(m.entry(), cancel, progress.callback()).has_value());
    expect_proven(m);
    EXPECT_EQ(server.seen()[0].range, "bytes=5000-");
    EXPECT_EQ(progress.calls.front().first, 0u);
}

TEST_F(ModelStore, PartialAnswerFromTheWrongPlace) {
    auto m = make_model(600000);
    // Starts at 0 although 4000 was asked: a fresh body.
    test::write_all(part(m), m.data.substr(0, 4000));
    // range_from with 0 answers a range that begins at byte 0, which counts as a fresh full body
    // rather than a resume of the 4000 kept bytes.
    server.on(maker_path(m), range_from(m.data, 0));
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);

    // Starts elsewhere: this source fails, the partial file is left alone, the next one resumes.
    auto n = make_model(600000, true, 9);
    n.file = "other-model.bin";
    test::write_all(part(n), n.data.substr(0, 4000));
    // This answer starts at 9000 instead of the requested 4000, so this source fails. The
    // repository then resumes at 4000, showing the partial was not touched.
    server.on(maker_path(n), range_from(n.data, 9000));
    server.on(repo_path(n), honour(n.data));
    log::ScopedCapture capture;
    ASSERT_TRUE(download_model(n.entry(), cancel, nullptr).has_value());
    expect_proven(n);
    auto seen = server.seen();
    EXPECT_EQ(seen.back().path, repo_path(n));
    EXPECT_EQ(seen.back().range, "bytes=4000-");
    ASSERT_EQ(capture->lines().size(), 1u);
}

TEST_F(ModelStore, Status416DropsThePartialAndTheNextSourceStartsFromZero) {
    auto m = make_model(300000);
    test::write_all(part(m), m.data.substr(0, 1000));
    // A 416 answer means the kept bytes no longer fit, so the partial is deleted and the
    // repository request carries no Range.
    server.on(maker_path(m), status(416));
    server.on(repo_path(m), honour(m.data));
    log::ScopedCapture capture;
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].range, "bytes=1000-");
    EXPECT_EQ(seen[1].range, "");
    ASSERT_EQ(capture->lines().size(), 1u);
    EXPECT_EQ(capture->lines()[0].message,
              "model source failed: " + address(maker_path(m)) +
                  ": the model could not be downloaded: the partial download no longer matches; restarting");
}

TEST_F(ModelStore, EverySourceFailingReportsTheLastReason) {
    auto m = make_model(1000);
    log::ScopedCapture capture;
    // Both sources fail and each failure is logged. The returned reason is the last source's, the
    // repository, and neither the file nor the marker exists.
    auto result = download_model(m.entry(), cancel, nullptr);  // nothing routed: both answer 404
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DownloadError::Kind::Failed);
    EXPECT_EQ(result.error().reason(), address(repo_path(m)) + ": status code 404");
    EXPECT_EQ(result.error().display(),
              "the model could not be downloaded: " + address(repo_path(m)) + ": status code 404");
    EXPECT_EQ(capture->lines().size(), 2u);
    EXPECT_FALSE(fs::exists(file(m)));
    EXPECT_FALSE(fs::exists(marker(m)));

    // A single-source entry fails with that source's reason.
    auto d = make_model(1000, false);
    server.on(repo_path(d), status(500));
    auto single = download_model(d.entry(), cancel, nullptr);
    ASSERT_FALSE(single.has_value());
    // The status code shows up in the reason, here 500.
    EXPECT_EQ(single.error().reason(), address(repo_path(d)) + ": status code 500");
}

TEST_F(ModelStore, ABodyThatEndsEarlyKeepsWhatArrived) {
    auto m = make_model(400000, false);
    // Behaviour::Truncated ends the body after 150,000 of 400,000 bytes; the reason gives both
    // counts, and the partial holds exactly the bytes that arrived.
    server.on(repo_path(m), with(Behaviour::Truncated, m.data, 150000));
    auto result = download_model(m.entry(), cancel, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason(), "the connection ended at 150000 of 400000 bytes");
    EXPECT_EQ(test::read_all(part(m)), m.data.substr(0, 150000));
    EXPECT_FALSE(model_ready(m.entry()));

    // The next call asks for the rest and proves the file.
    server.on(repo_path(m), honour(m.data));
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);
    // The follow-up call resumes from the exact end of the kept bytes.
    EXPECT_EQ(server.seen().back().range, "bytes=150000-");
}

TEST_F(ModelStore, AnOverLongBodyIsDamagedAndTheNextSourceStartsAgain) {
    auto m = make_model(2 * 1024 * 1024);
    // Behaviour::Long sends 10 bytes beyond the file. The result is the damaged text, the partial
    // is deleted, and the repository starts with no Range.
    server.on(maker_path(m), with(Behaviour::Long, m.data, 10));
    server.on(repo_path(m), honour(m.data));
    log::ScopedCapture capture;
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);
    EXPECT_EQ(server.seen().back().range, "");
    ASSERT_EQ(capture->lines().size(), 1u);
    EXPECT_EQ(capture->lines()[0].message,
              "model source failed: " + address(maker_path(m)) +
                  ": the downloaded model is damaged (checksum mismatch); it was deleted and will be downloaded again");

    // With no other source, the call fails carrying the damaged text once.
    auto d = make_model(5000, false, 3);
    server.on(repo_path(d), with(Behaviour::Long, d.data, 1));
    auto result = download_model(d.entry(), cancel, nullptr);
    ASSERT_FALSE(result.has_value());
    // The damaged text appears once, inside the failed prefix, and the deleted partial is not left
    // behind.
    EXPECT_EQ(result.error().display(),
              "the model could not be downloaded: the downloaded model is damaged (checksum mismatch); it was "
              "deleted and will be downloaded again");
    EXPECT_FALSE(fs::exists(part(d)));
}

TEST_F(ModelStore, FollowsRedirects) {
    auto m = make_model(200000);
    // The maker's path redirects to another path on the same server, which is followed.
    server.on(maker_path(m), redirect("/cdn/blob"));
    server.on("/cdn/blob", honour(m.data));
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);

    // A failure after a redirect names both addresses.
    auto d = make_model(2000, false, 4);
    server.on(repo_path(d), redirect("/cdn/missing"));
    auto result = download_model(d.entry(), cancel, nullptr);
    ASSERT_FALSE(result.has_value());
    // The reason names the final address first and then the address it was redirected from.
    EXPECT_EQ(result.error().reason(),
              address("/cdn/missing") + ": status code 404 (redirected from " + address(repo_path(d)) + ")");
}

TEST_F(ModelStore, RedirectsToOtherProtocolsAreRefused) {
    auto d = make_model(2000, false, 5);
    // A redirect to the file scheme is refused rather than followed, so the call fails with no
    // model file, and any partial it created is empty.
    server.on(repo_path(d), redirect("file:///etc/passwd"));
    auto result = download_model(d.entry(), cancel, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DownloadError::Kind::Failed);
    EXPECT_FALSE(fs::exists(file(d)));
    if (fs::exists(part(d))) {
        EXPECT_EQ(fs::file_size(part(d)), 0u);
    }
}

TEST_F(ModelStore, ADigestMismatchIsNeverMarkedVerified) {
    auto m = make_model(100000);
    auto wrong = m.data;
    // Flipping one bit keeps the length right but changes the digest.
    wrong[5000] ^= 0x40;
    server.on(maker_path(m), honour(wrong));
    server.on(repo_path(m), honour(m.data));
    auto result = download_model(m.entry(), cancel, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DownloadError::Kind::Damaged);
    // Unlike the over-long body, a full-length body with a wrong digest is not retried from the
    // repository even though the entry is mirrored.
    EXPECT_EQ(server.seen().size(), 1u);  // the final check ends the call
    EXPECT_FALSE(fs::exists(file(m)));
    EXPECT_FALSE(fs::exists(part(m)));
    EXPECT_FALSE(fs::exists(marker(m)));
    EXPECT_FALSE(model_ready(m.entry()));
}

TEST_F(ModelStore, FilesAlreadyPresent) {
    auto m = make_model(300000);
    // A partial of the full size is proven without a request.
    test::write_all(part(m), m.data);
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);

    // A model file without a marker is hashed and marked, without a request.
    fs::remove(marker(m));
    EXPECT_FALSE(model_ready(m.entry()));
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);

    // A marker with a line end still counts; one in upper case does not and is rewritten.
    test::write_all(marker(m), m.sha + "\n");
    EXPECT_TRUE(model_ready(m.entry()));
    std::string upper = m.sha;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    test::write_all(marker(m), upper);
    EXPECT_FALSE(model_ready(m.entry()));
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);
    EXPECT_TRUE(server.seen().empty());

    // A partial of the full size with a wrong digest is deleted and the call is damaged.
    auto n = make_model(3000, true, 11);
    n.file = "n.bin";
    // A full-size partial with the wrong content is deleted and reported as Damaged without a
    // request.
    test::write_all(part(n), std::string(3000, 'q'));
    auto damaged = download_model(n.entry(), cancel, nullptr);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().kind(), DownloadError::Kind::Damaged);
    EXPECT_FALSE(fs::exists(part(n)));
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(ModelStore, WrongFilesAreReplaced) {
    auto m = make_model(50000);
    server.on(maker_path(m), honour(m.data));
    // A model file of the wrong size is not trusted, and a partial larger than the catalogue size
    // is dropped rather than resumed.
    test::write_all(file(m), "short");                    // wrong size
    test::write_all(part(m), std::string(60000, 'p'));    // larger than the catalogue size
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].range, "");  // the oversized partial was dropped

    // Right size, wrong content: deleted and downloaded again.
    test::write_all(file(m), std::string(50000, 'w'));
    fs::remove(marker(m));
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);
    EXPECT_EQ(server.seen().size(), 2u);
}

// verify_model_file returns true on a match, false on a content or size mismatch (one extra byte
// is enough), and a Disk error carrying the system message when the file cannot be read.
TEST_F(ModelStore, VerifyReportsSizeDigestAndDiskErrors) {
    auto m = make_model(2 * 1024 * 1024 + 1);
    auto path = home.root() / "check.bin";
    test::write_all(path, m.data);
    EXPECT_EQ(verify_model_file(path, m.entry()), true);
    auto bad = m.data;
    bad.back() ^= 1;
    test::write_all(path, bad);
    EXPECT_EQ(verify_model_file(path, m.entry()), false);
    test::write_all(path, m.data + "x");
    EXPECT_EQ(verify_model_file(path, m.entry()), false);
    auto missing = verify_model_file(home.root() / "missing.bin", m.entry());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), DownloadError::Kind::Disk);
    EXPECT_NE(missing.error().reason().find("No such file"), std::string::npos) << missing.error().reason();
}

TEST_F(ModelStore, AnUnwritableModelsFolderIsADiskError) {
    // A regular file where the models folder's parent should be makes the call a Disk error before
    // any request is sent.
    test::write_all(home.root() / "data" / "Murel", "a file where the folder should be");
    auto m = make_model(1000);
    auto result = download_model(m.entry(), cancel, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DownloadError::Kind::Disk);
    EXPECT_TRUE(result.error().display().starts_with("not enough disk space or the models folder is not writable: "));
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(ModelStore, CancelEndsTheCallAndKeepsThePartial) {
    auto m = make_model(4 * 1024 * 1024);
    server.on(maker_path(m), honour(m.data, true));
    log::ScopedCapture capture;
    std::atomic<int> calls{0};
    auto result = download_model(m.entry(), cancel, [&](std::uint64_t done, std::uint64_t) {
        // The flag is set from inside the first progress call, so cancellation stops a transfer
        // already under way.
        if (++calls == 1) cancel->store(true);
        (void)done;
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DownloadError::Kind::Cancelled);
    EXPECT_EQ(result.error().display(), "cancelled");
    // The partial is kept as an exact prefix of the data. No source failure is logged, and the
    // repository is not tried.
    EXPECT_TRUE(fs::exists(part(m)));
    EXPECT_LT(fs::file_size(part(m)), m.data.size());
    EXPECT_EQ(test::read_all(part(m)), m.data.substr(0, fs::file_size(part(m))));
    EXPECT_TRUE(capture->lines().empty());
    EXPECT_EQ(server.seen().size(), 1u);  // the next source is not tried

    // Clearing the flag lets the next call finish from the kept partial.
    cancel->store(false);
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);
}

TEST_F(ModelStore, NoAnswerFailsTheSource) {
    // A port that was free a moment ago: nothing listens there.
    int closed_port = 0;
    {
        // Binding port 0 on loopback lets the kernel pick a free port; closing the socket leaves
        // that port with nothing listening, so a connection there is refused.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t length = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        closed_port = ntohs(addr.sin_port);
        ::close(fd);
    }
    // The maker source points at the closed port, so only the repository can succeed.
    set_model_sources({"http://127.0.0.1:" + std::to_string(closed_port), server.base() + "/repo"});
    auto m = make_model(10000);
    server.on(repo_path(m), honour(m.data));
    log::ScopedCapture capture;
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);
    // The refused connection counts as one failed source and is logged with its address.
    ASSERT_EQ(capture->lines().size(), 1u);
    EXPECT_TRUE(capture->lines()[0].message.starts_with("model source failed: http://127.0.0.1:" +
                                                        std::to_string(closed_port)));
}

// An entry whose name is not plain (from a test catalogue) is refused before any file is touched:
// no download writes beside the models folder, and a recheck of a refused load removes nothing there.
TEST_F(ModelStore, AnEntryWhoseNameLeavesTheFolderTouchesNoFile) {
    const fs::path outside = folder().parent_path() / "outside.bin";
    // Both a relative name that climbs out of the folder and an absolute path are checked.
    for (const std::string& name : {std::string("../outside.bin"), outside.string()}) {
        SCOPED_TRACE(name);
        test::write_all(outside, "a file of the user's");
        test::write_all(outside.string() + ".part", "partial");
        auto m = make_model(10000);
        m.file = name;
        server.on(maker_path(m), honour(m.data));
        server.on(repo_path(m), honour(m.data));
        // download_model, recheck_model and write_verified_marker all return this same failed
        // error.
        const auto refused = DownloadError::failed("the catalogue's file name is not a plain name: " + name);
        EXPECT_EQ(download_model(m.entry(), cancel, nullptr), std::unexpected(refused));
        EXPECT_EQ(recheck_model(m.entry()), std::unexpected(refused));
        EXPECT_EQ(write_verified_marker(m.entry()), std::unexpected(refused));
        EXPECT_FALSE(model_ready(m.entry()));
        // partial_bytes reports 0 even though a file named outside.bin.part exists beside the
        // models folder.
        EXPECT_EQ(partial_bytes(m.entry()), 0u);
        EXPECT_EQ(test::read_all(outside), "a file of the user's");
        EXPECT_EQ(test::read_all(outside.string() + ".part"), "partial");
        EXPECT_FALSE(fs::exists(outside.string() + ".verified"));
        // The refusal happens before any network access.
        EXPECT_TRUE(server.seen().empty());
    }
}

// A plain-HTTP source elsewhere is never asked; one on this computer that redirects to plain HTTP
// elsewhere is not taken.
TEST_F(ModelStore, PlainHttpIsUsedOnlyOnThisComputer) {
    auto m = make_model(10000);
    set_model_sources({"http://models.example/maker", server.base() + "/repo"});
    server.on(repo_path(m), honour(m.data));
    log::ScopedCapture capture;
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);
    // The plain-HTTP source on another host is refused without being contacted, and is logged with
    // the text from refused_address_text; the only request is the repository's.
    ASSERT_EQ(capture->lines().size(), 1u);
    const std::string maker = "http://models.example/maker/" + m.file;
    EXPECT_EQ(capture->lines()[0].message,
              "model source failed: " + maker + ": the model could not be downloaded: " + refused_address_text(maker));
    EXPECT_EQ(server.seen().size(), 1u);

    // 0.0.0.0 reaches this computer's server too, but is not a loopback address.
    auto d = make_model(2000, false, 5);
    // The port is the text after the last ':' of the server's base address.
    const std::string elsewhere = "http://0.0.0.0:" + server.base().substr(server.base().rfind(':') + 1) + "/cdn/blob";
    server.on(repo_path(d), redirect(elsewhere));
    server.on("/cdn/blob", honour(d.data));
    auto result = download_model(d.entry(), cancel, nullptr);
    EXPECT_EQ(result, std::unexpected(DownloadError::failed(refused_address_text(elsewhere))));
    EXPECT_FALSE(fs::exists(file(d)));
    EXPECT_FALSE(fs::exists(part(d)));
}

TEST_F(ModelStore, SimultaneousCallsForOneEntryNeverShareAPartialFile) {
    auto m = make_model(3 * 1024 * 1024 + 9);
    server.on(maker_path(m), honour(m.data, true));
    std::vector<std::thread> callers;
    std::vector<std::expected<fs::path, DownloadError>> results(3, std::unexpected(DownloadError::cancelled()));
    // The three calls run at once for the same entry.
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&, i] { results[i] = download_model(m.entry(), cancel, nullptr); });
    for (auto& t : callers) t.join();
    for (const auto& r : results) EXPECT_TRUE(r.has_value());
    expect_proven(m);
    // The server sees only one request, so the other calls end on the finished file rather than
    // downloading it again.
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(ModelStore, TheRealDetectorModelProvesItself) {
    fs::path fixture = fs::path(murel::test::shared_fixtures()) / "ggml-silero-v5.1.2.bin";
    // The test is skipped when the shared fixture file is not present.
    if (!fs::exists(fixture)) GTEST_SKIP() << "fixture missing: " << fixture;
    auto data = test::read_all(fixture);
    ASSERT_EQ(data.size(), DETECTOR_MODEL.size);
    EXPECT_EQ(data.substr(0, 4), std::string("lmgg"));
    // The path matches the repository address that source_addresses builds for the entry: "/repo",
    // repo, "resolve", revision and file name.
    auto path = "/repo/" + std::string(DETECTOR_MODEL.repo) + "/resolve/" + std::string(DETECTOR_MODEL.revision) + "/" +
                std::string(DETECTOR_MODEL.file);
    server.on(path, honour(data));
    ASSERT_FALSE(fs::exists(system::models_dir()));
    Progress progress;
    auto result = download_model(DETECTOR_MODEL, cancel, progress.callback());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, system::models_dir() / "ggml-silero-v5.1.2.bin");
    EXPECT_EQ(test::read_all(*result), data);
    // The marker holds exactly the catalogue digest.
    EXPECT_EQ(test::read_all(verified_marker_path(DETECTOR_MODEL)), DETECTOR_MODEL.sha256);
    EXPECT_TRUE(model_ready(DETECTOR_MODEL));
    // The last progress call reports the full catalogue size as both bytes done and total.
    EXPECT_EQ(progress.calls.back().first, 885098u);
    EXPECT_EQ(progress.calls.back().second, 885098u);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].path, path);
}

// Links, FIFOs and oversized files planted as a partial file or a marker: nothing hangs, nothing
// outside the models folder is written, and the model ends proven with a regular marker.
TEST_F(ModelStore, HostileMarkersAndPartialFilesNeverHangOrWriteOutside) {
    auto m = make_model(2 * 1024 * 1024 + 5);
    server.on(maker_path(m), honour(m.data));
    const fs::path outside = home.root() / "elsewhere" / "victim";
    test::write_all(outside, "keep me");
    fs::create_directories(folder());
    // A symbolic link planted as the partial file is not written through: the download ends proven
    // and the link's target keeps "keep me".
    fs::create_symlink(outside, part(m));
    auto result = download_model(m.entry(), cancel, {});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    expect_proven(m);
    EXPECT_EQ(test::read_all(outside), "keep me");

    const fs::path good_marker = home.root() / "elsewhere" / "marker";
    test::write_all(good_marker, m.sha);
    // Each planted marker must leave model_ready false without hanging: a link to an endless
    // device, a FIFO that would block a reader, a marker over 4 KiB, and a link to a correct
    // marker outside the folder.
    const std::pair<const char*, std::function<void()>> markers[] = {
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", marker(m)); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(marker(m).c_str(), 0600), 0); }},
        {"larger than 4 KiB", [&] { test::write_all(marker(m), m.sha + std::string(5000, ' ')); }},
        {"link out of the folder to a good marker", [&] { fs::create_symlink(good_marker, marker(m)); }},
    };
    for (const auto& [name, make] : markers) {
        SCOPED_TRACE(name);
        fs::remove(marker(m));
        make();
        EXPECT_FALSE(model_ready(m.entry()));
        const auto requests = server.seen().size();
        auto again = download_model(m.entry(), cancel, {});
        ASSERT_TRUE(again.has_value()) << again.error().display();
        // The model is hashed again instead of downloaded, so the request count stays the same.
        EXPECT_EQ(server.seen().size(), requests);  // hashed again, nothing downloaded
        // symlink_status does not follow links, so this checks the new marker is itself a regular
        // file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker(m))));
        expect_proven(m);
    }
    // The correct marker outside the folder was only linked to and still holds the digest.
    EXPECT_EQ(test::read_all(good_marker), m.sha);
}

// A hard link planted as the partial file or the marker (a second name of a file in another folder):
// a resumed download would append to that file and a new marker would empty it. Each is set aside
// instead (its name in the models folder removed, with a log line) and started anew; the file
// elsewhere keeps its bytes.
TEST_F(ModelStore, AHardLinkedPartialFileOrMarkerIsSetAsideNeverWrittenThrough) {
    auto m = make_model(1024 * 1024 + 5);
    server.on(maker_path(m), honour(m.data));
    const fs::path elsewhere = test::temp_dir("models-elsewhere");
    fs::create_directories(folder());
    const std::string kept_part = m.data.substr(0, 1000);  // what a resume would carry on from
    test::write_all(elsewhere / "part", kept_part);
    // After this, the partial and elsewhere/part are two names of one file holding the first 1000
    // bytes.
    fs::create_hard_link(elsewhere / "part", part(m));
    log::ScopedCapture logs;
    auto result = download_model(m.entry(), cancel, {});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    expect_proven(m);
    EXPECT_EQ(test::read_all(elsewhere / "part"), kept_part);
    // A link count of 1 shows the models-folder name was removed instead of the shared file being
    // written.
    EXPECT_EQ(fs::hard_link_count(elsewhere / "part"), 1u);
    ASSERT_EQ(server.seen().size(), 1u);
    // The first request has no Range, so the kept 1000 bytes were not resumed.
    EXPECT_EQ(server.seen()[0].range, "") << "the download started anew";
    EXPECT_TRUE(logs->contains(part(m).string() +
                               " has another name (a hard link); that name was removed and the file starts anew"));

    test::write_all(elsewhere / "marker", "keep me");
    fs::remove(marker(m));
    // The marker is planted the same way, as a second name of a file outside the folder.
    fs::create_hard_link(elsewhere / "marker", marker(m));
    EXPECT_FALSE(model_ready(m.entry()));
    result = download_model(m.entry(), cancel, {});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(server.seen().size(), 1u);  // hashed again, nothing downloaded
    expect_proven(m);
    EXPECT_EQ(test::read_all(elsewhere / "marker"), "keep me");
    // The outside file keeps its bytes and its only name, so the new marker was written as a
    // separate file.
    EXPECT_EQ(fs::hard_link_count(elsewhere / "marker"), 1u);
    fs::remove_all(elsewhere);
}
