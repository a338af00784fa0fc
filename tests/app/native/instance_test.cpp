// What a later start asks of the running instance on Linux: the request's bytes (show the settings
// window with the launcher's startup id, or quit), a burst of requests counting as one, and the
// round trip over the socket in the private runtime folder; the lock held until its holder lets go.
#include "app/shell/instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace murel::app::shell::instance {
namespace {

using Kind = Request::Kind;

TEST(InstanceRequest, ReadsBackWhatWasSentAndDropsUnusableIds) {
    struct Case {
        std::string bytes;
        Kind kind;
        std::string id;
    } cases[] = {
        {"quit", Kind::Quit, ""},
        {"show-settings\n", Kind::ShowSettings, ""},
        {"show-settings\nlauncher-12-host-murel-0_TIME1234", Kind::ShowSettings, "launcher-12-host-murel-0_TIME1234"},
        // An older instance's single byte, and anything else, asks for the window.
        {"\x01", Kind::ShowSettings, ""},
        {"", Kind::ShowSettings, ""},
        {"quit now", Kind::ShowSettings, ""},
        // Ids with spaces or control characters, or too long, are dropped; the request stands.
        {"show-settings\nan id", Kind::ShowSettings, ""},
        {"show-settings\nid\nmore", Kind::ShowSettings, ""},
        {"show-settings\n" + std::string(MAX_STARTUP_ID + 1, 'x'), Kind::ShowSettings, ""},
        {"show-settings\n" + std::string(MAX_STARTUP_ID, 'x'), Kind::ShowSettings, std::string(MAX_STARTUP_ID, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Request request = decode_request(c.bytes);
        EXPECT_EQ(request.kind, c.kind);
        EXPECT_EQ(request.startup_id, c.id);
        if (c.kind == Kind::Quit || !c.id.empty()) {
            EXPECT_EQ(decode_request(encode_request(request)).startup_id, c.id);
        }
    }
    EXPECT_EQ(decode_request(encode_request({Kind::Quit, "ignored"})).kind, Kind::Quit);
}

TEST(InstanceRequest, ABurstCountsAsOneAndAQuitWins) {
    Request show_a{Kind::ShowSettings, "a_TIME1"}, show_b{Kind::ShowSettings, "b_TIME2"}, plain{}, quit{Kind::Quit, ""};
    EXPECT_EQ(merge_requests(show_a, show_b).startup_id, "b_TIME2");
    EXPECT_EQ(merge_requests(show_a, plain).startup_id, "a_TIME1");
    EXPECT_EQ(merge_requests(show_a, quit).kind, Kind::Quit);
    EXPECT_EQ(merge_requests(quit, show_b).kind, Kind::Quit);
}

TEST(InstanceRequest, TravelsOverTheSocketOfThePrivateFolder) {
    auto dir = std::filesystem::temp_directory_path() / ("murel-instance-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    EXPECT_FALSE(send_request({Kind::Quit, ""})) << "nobody listens yet";

    struct Inbox {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Request> requests;
    };
    auto inbox = std::make_shared<Inbox>();
    // The listener never returns: it lives on with the test program.
    std::thread([inbox] {
        listen_requests([inbox](const Request& request) {
            std::lock_guard lock(inbox->mutex);
            inbox->requests.push_back(request);
            inbox->arrived.notify_all();
        });
    }).detach();
    const auto socket = dir / "murel" / "show-settings.sock";
    while (!std::filesystem::exists(socket)) std::this_thread::yield();
    EXPECT_EQ(std::filesystem::status(dir / "murel").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    ASSERT_TRUE(send_request({Kind::ShowSettings, "launcher_TIME42"}));
    {
        std::unique_lock lock(inbox->mutex);
        inbox->arrived.wait(lock, [&] { return !inbox->requests.empty(); });
        EXPECT_EQ(inbox->requests.back().kind, Kind::ShowSettings);
        EXPECT_EQ(inbox->requests.back().startup_id, "launcher_TIME42");
    }
    ASSERT_TRUE(send_request({Kind::Quit, ""}));
    std::unique_lock lock(inbox->mutex);
    inbox->arrived.wait(lock, [&] { return inbox->requests.back().kind == Kind::Quit; });
    std::filesystem::remove_all(dir);
}

// The lock is the process's until it lets go of it: another claim (on a descriptor of its own, as
// a second instance's) finds it taken, and takes it once the holder has let go.
TEST(InstanceLock, IsTakenUntilTheHolderLetsGo) {
    auto dir = std::filesystem::temp_directory_path() / ("murel-instance-lock-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ASSERT_EQ(claim(), Claim::Only);
    EXPECT_EQ(claim(), Claim::Another);
    release();
    EXPECT_EQ(claim(), Claim::Only);
    EXPECT_EQ(claim(), Claim::Another);
    release();
    release();  // a second release lets go of nothing more
    EXPECT_EQ(claim(), Claim::Only);
    release();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace murel::app::shell::instance
