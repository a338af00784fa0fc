// The model download on Windows (run under Wine): WinHTTP against the loopback test server on the
// build machine (murel_http_server, reached over 127.0.0.1), with the same behaviour as on Linux:
// resume by range, the servers that ignore or misplace a range, error statuses named, short and
// over-long bodies, redirects and the protocols they may reach, cancel, no answer; and SHA-256
// through the system's cryptography.
#include "app/store/models.h"
#include "app/system/system.h"
#include "common/log_capture.h"
#include "common/utf.h"
#include "http_behaviour.h"
#include "model_files.h"

#include "remote_server.h"
#include "windows_test.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace murel::test {

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

// The test models' digests, through the store's own SHA-256 (checked against known digests below).
std::string sha256_hex(std::string_view bytes) {
    app::detail::Sha256 hash;
    hash.update(bytes);
    return hex(hash.finish());
}

}  // namespace murel::test

namespace murel::app {
namespace {

namespace fs = std::filesystem;
using murel::test::Behaviour;
using murel::test::expect_proven;
using murel::test::hex;
using murel::test::honour;
using murel::test::make_model;
using murel::test::Progress;
using murel::test::random_bytes;
using murel::test::range_from;
using murel::test::redirect;
using murel::test::sha256_hex;
using murel::test::status;
using murel::test::TestModel;
using murel::test::with;
using testing::read_all;
using testing::RemoteServer;
using testing::RedirectedUserFolder;
using testing::write_all;

// Each test's files have names of their own: the server's routes and records live as long as the
// program.
class Download : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.present()) GTEST_SKIP() << "no test server (run through murel_http_server)";
        previous_ = model_sources();
        prefix_ = "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        set_model_sources({server.base() + prefix_ + "/maker", server.base() + prefix_ + "/repo"});
        fs::create_directories(system::models_dir());  // for the partial files tests leave there
    }
    void TearDown() override {
        if (server.present()) set_model_sources(previous_);
    }

    std::string maker_path(const TestModel& m) { return prefix_ + "/maker" + m.maker_path(); }
    std::string repo_path(const TestModel& m) { return prefix_ + "/repo" + m.repo_path(); }
    std::string address(const std::string& path) { return server.base() + path; }
    // The requests this test made.
    std::vector<RemoteServer::Seen> seen() {
        std::vector<RemoteServer::Seen> out;
        for (auto& s : server.seen())
            if (s.path.starts_with(prefix_ + "/")) out.push_back(s);
        return out;
    }

    // Downloads `m` when the maker's source answers as `maker` does and the repository honours
    // ranges: the model arrives whole and proven, after one request to each; what is returned is
    // the one line logged for the maker's failure.
    std::string through_the_repository(const TestModel& m, const Behaviour& maker) {
        server.on(maker_path(m), maker);
        server.on(repo_path(m), honour(m.data));
        log::ScopedCapture capture;
        auto result = download_model(m.entry(), cancel, nullptr);
        EXPECT_TRUE(result.has_value()) << result.error().display();
        expect_proven(m);
        std::vector<std::string> asked;
        for (const auto& request : seen())
            if (request.path == maker_path(m) || request.path == repo_path(m)) asked.push_back(request.path);
        EXPECT_EQ(asked, (std::vector<std::string>{maker_path(m), repo_path(m)}));
        const auto lines = capture->lines();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? std::string() : lines[0].message;
    }

    RedirectedUserFolder user;
    RemoteServer server;
    SharedFlag cancel = make_flag();
    ModelSources previous_;
    std::string prefix_;
};

TEST(Sha256, KnownDigestsAcrossBlocks) {
    struct Case {
        std::string bytes;
        std::string digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.bytes), c.digest) << c.bytes.size() << " bytes";
        // The same bytes in uneven steps.
        detail::Sha256 steps;
        for (std::size_t at = 0; at < c.bytes.size(); at += 4099) steps.update(std::string_view(c.bytes).substr(at, 4099));
        EXPECT_EQ(hex(steps.finish()), c.digest);
    }
    // A finished digest is not given twice.
    detail::Sha256 once;
    once.update("abc");
    EXPECT_EQ(once.finish().size(), 32u);
    EXPECT_FALSE(once.ok());
    EXPECT_EQ(once.finish(), "");
}

TEST(Sha256, TheRealDetectorModelMatchesItsCatalogueDigest) {
    const fs::path fixture = fs::path(murel::test::shared_fixtures()) / "ggml-silero-v5.1.2.bin";
    if (!fs::exists(fixture)) GTEST_SKIP() << "fixture missing";
    auto digest = sha256_file(fixture);  // blocks of 1 MiB; the file is smaller than one
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(*digest, DETECTOR_MODEL.sha256);
    // Over several blocks and one byte more.
    RedirectedUserFolder user;
    const auto data = random_bytes(3 * 1024 * 1024 + 1, 5);
    const fs::path big = user.local() / L"big model.bin";
    write_all(big, data);
    EXPECT_EQ(sha256_file(big).value_or(""), sha256_hex(data));
    auto missing = sha256_file(user.local() / L"missing.bin");
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().empty());
}

TEST_F(Download, DownloadsVerifiesAndMarksWithTheWindowsAgent) {
    auto m = make_model("model.bin", 3 * 1024 * 1024 + 123);
    server.on(maker_path(m), honour(m.data));
    Progress progress;
    auto result = download_model(m.entry(), cancel, progress.callback());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, m.path());
    expect_proven(m);
    ASSERT_GE(progress.calls.size(), 2u);
    EXPECT_EQ(progress.calls.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{m.data.size()}));
    EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{m.data.size()}, std::uint64_t{m.data.size()}));
    auto requests = seen();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].agent, "Murel/1.0.0 (Windows)");
    EXPECT_EQ(requests[0].range, "");
}

TEST_F(Download, ResumesWithARangeWhereTheLastTransferEnded) {
    // The maker's server drops the connection part-way; the repository honours the range.
    auto m = make_model("cut.bin", 2 * 1024 * 1024 + 77);
    const std::string failed = through_the_repository(m, with(Behaviour::Cut, m.data, 1500000));
    auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    ASSERT_TRUE(requests[1].range.starts_with("bytes=")) << requests[1].range;
    const auto resumed_at = std::stoull(requests[1].range.substr(6));
    EXPECT_GT(resumed_at, 0u);
    EXPECT_LE(resumed_at, 1500000u);
    EXPECT_TRUE(failed.starts_with("model source failed: " + address(maker_path(m)) +
                                   ": the model could not be downloaded: "))
        << failed;

    // A partial file left by an earlier start: the rest is asked for, and progress starts there.
    auto k = make_model("kept.bin", 1024 * 1024 + 5, true, 8);
    write_all(k.part(), k.data.substr(0, 1000));
    server.on(maker_path(k), honour(k.data));
    Progress progress;
    ASSERT_TRUE(download_model(k.entry(), cancel, progress.callback()).has_value());
    expect_proven(k);
    EXPECT_EQ(seen().back().range, "bytes=1000-");
    EXPECT_EQ(progress.calls.front().first, 1000u);
}

// How a server answers a range: ignored (the file starts again), from byte 0 (a fresh body), from
// elsewhere (the source fails and the next one resumes the untouched partial file).
TEST_F(Download, RangesIgnoredOrMisplaced) {
    auto ignored = make_model("ignored.bin", 700000, true, 1);
    write_all(ignored.part(), std::string(5000, 'z'));
    server.on(maker_path(ignored), with(Behaviour::Ignore, ignored.data));
    ASSERT_TRUE(download_model(ignored.entry(), cancel, nullptr).has_value());
    expect_proven(ignored);
    EXPECT_EQ(seen().back().range, "bytes=5000-");

    auto from_zero = make_model("zero.bin", 600000, true, 2);
    write_all(from_zero.part(), from_zero.data.substr(0, 4000));
    server.on(maker_path(from_zero), range_from(from_zero.data, 0));
    ASSERT_TRUE(download_model(from_zero.entry(), cancel, nullptr).has_value());
    expect_proven(from_zero);

    auto elsewhere = make_model("elsewhere.bin", 600000, true, 3);
    write_all(elsewhere.part(), elsewhere.data.substr(0, 4000));
    const std::string failed = through_the_repository(elsewhere, range_from(elsewhere.data, 9000));
    EXPECT_EQ(seen().back().range, "bytes=4000-");
    EXPECT_NE(failed.find("the server sent a range that does not start at byte 4000"), std::string::npos) << failed;
}

TEST_F(Download, ErrorStatusesAreNamedWithTheirAddresses) {
    // 416 drops the partial file; the next source starts from zero.
    auto m = make_model("stale.bin", 300000);
    write_all(m.part(), m.data.substr(0, 1000));
    EXPECT_EQ(through_the_repository(m, status(416)),
              "model source failed: " + address(maker_path(m)) +
                  ": the model could not be downloaded: the partial download no longer matches; restarting");
    auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "bytes=1000-");
    EXPECT_EQ(requests[1].range, "");

    // Every source failing: the last one's reason.
    auto missing = make_model("missing.bin", 1000);
    auto result = download_model(missing.entry(), cancel, nullptr);  // nothing routed: both answer 404
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DownloadError::Kind::Failed);
    EXPECT_EQ(result.error().display(),
              "the model could not be downloaded: " + address(repo_path(missing)) + ": status code 404");
    EXPECT_FALSE(fs::exists(missing.path()));

    // A failure after a redirect names both addresses; a redirect that works is followed.
    auto moved = make_model("moved.bin", 200000, true, 4);
    server.on(maker_path(moved), redirect(prefix_ + "/cdn/blob"));
    server.on(prefix_ + "/cdn/blob", honour(moved.data));
    ASSERT_TRUE(download_model(moved.entry(), cancel, nullptr).has_value());
    expect_proven(moved);
    auto lost = make_model("lost.bin", 2000, false, 5);
    server.on(repo_path(lost), redirect(prefix_ + "/cdn/missing"));
    auto after_redirect = download_model(lost.entry(), cancel, nullptr);
    ASSERT_FALSE(after_redirect.has_value());
    EXPECT_EQ(after_redirect.error().reason(),
              address(prefix_ + "/cdn/missing") + ": status code 404 (redirected from " + address(repo_path(lost)) + ")");
}

TEST_F(Download, RedirectsToOtherProtocolsAreRefused) {
    auto d = make_model("elsewhere.bin", 2000, false, 6);
    server.on(repo_path(d), redirect("file:///C:/windows/win.ini"));
    auto result = download_model(d.entry(), cancel, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DownloadError::Kind::Failed);
    EXPECT_FALSE(fs::exists(d.path()));
    if (fs::exists(d.part())) EXPECT_EQ(fs::file_size(d.part()), 0u);
}

TEST_F(Download, ShortAndOverLongBodies) {
    // Short: what arrived stays, and the next call asks for the rest.
    auto m = make_model("short.bin", 400000, false, 7);
    server.on(repo_path(m), with(Behaviour::Truncated, m.data, 150000));
    auto result = download_model(m.entry(), cancel, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason(), "the connection ended at 150000 of 400000 bytes");
    EXPECT_EQ(read_all(m.part()), m.data.substr(0, 150000));
    server.on(repo_path(m), honour(m.data));
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);
    EXPECT_EQ(seen().back().range, "bytes=150000-");

    // Over-long: damaged, and the next source starts again from zero.
    auto l = make_model("long.bin", 2 * 1024 * 1024, true, 8);
    server.on(maker_path(l), with(Behaviour::Long, l.data, 10));
    server.on(repo_path(l), honour(l.data));
    log::ScopedCapture capture;
    ASSERT_TRUE(download_model(l.entry(), cancel, nullptr).has_value());
    expect_proven(l);
    EXPECT_EQ(seen().back().range, "");
    ASSERT_EQ(capture->lines().size(), 1u);
    EXPECT_EQ(capture->lines()[0].message,
              "model source failed: " + address(maker_path(l)) +
                  ": the downloaded model is damaged (checksum mismatch); it was deleted and will be downloaded again");

    // A whole body with a wrong digest ends the call and is never marked.
    auto w = make_model("wrong.bin", 100000, true, 9);
    auto bytes = w.data;
    bytes[5000] ^= 0x40;
    server.on(maker_path(w), honour(bytes));
    server.on(repo_path(w), honour(w.data));
    auto damaged = download_model(w.entry(), cancel, nullptr);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().kind(), DownloadError::Kind::Damaged);
    EXPECT_FALSE(fs::exists(w.part()));
    EXPECT_FALSE(fs::exists(w.marker()));
}

TEST_F(Download, CancelEndsTheCallAndKeepsThePartial) {
    auto m = make_model("cancel.bin", 4 * 1024 * 1024);
    server.on(maker_path(m), honour(m.data, true));
    log::ScopedCapture capture;
    int calls = 0;
    auto result = download_model(m.entry(), cancel, [&](std::uint64_t, std::uint64_t) {
        if (++calls == 1) cancel->store(true);
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DownloadError::Kind::Cancelled);
    ASSERT_TRUE(fs::exists(m.part()));
    const auto kept = fs::file_size(m.part());
    EXPECT_LT(kept, m.data.size());
    EXPECT_EQ(read_all(m.part()), m.data.substr(0, kept));
    EXPECT_TRUE(capture->lines().empty());
    EXPECT_EQ(seen().size(), 1u);  // the next source is not tried

    cancel->store(false);
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);
}

TEST_F(Download, NoAnswerFailsTheSourceWithTheClientsReason) {
    auto closed = testing::environment(L"MUREL_TEST_CLOSED_PORT");
    ASSERT_TRUE(closed.has_value());
    const std::string nowhere = "http://127.0.0.1:" + from_wide(*closed);
    set_model_sources({nowhere, server.base() + prefix_ + "/repo"});
    auto m = make_model("refused.bin", 10000);
    server.on(repo_path(m), honour(m.data));
    log::ScopedCapture capture;
    ASSERT_TRUE(download_model(m.entry(), cancel, nullptr).has_value());
    expect_proven(m);
    ASSERT_EQ(capture->lines().size(), 1u);
    const std::string line = capture->lines()[0].message;
    EXPECT_TRUE(line.starts_with("model source failed: " + nowhere + "/refused.bin: the model could not be downloaded: "))
        << line;
    EXPECT_NE(line.find("(error 120"), std::string::npos) << line;  // WinHTTP's code is named
}

}  // namespace
}  // namespace murel::app
