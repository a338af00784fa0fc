// What a later start asks of the running instance on Linux: the request's bytes (show the settings
// window with the launcher's startup id, or quit), a burst of requests counting as one, and the
// round trip over the socket in the private runtime folder; the lock held until its holder lets go;
// the runtime folder without XDG_RUNTIME_DIR; and the start's step that claims or gives way.
#include "app/shell/instance.h"

#include "common/log_capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
    auto unheard = send_request({Kind::Quit, ""});
    ASSERT_FALSE(unheard) << "nobody listens yet";
    EXPECT_EQ(unheard.error(), "it does not listen at " + (dir / "murel" / "show-settings.sock").string());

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

    ASSERT_TRUE(send_request({Kind::ShowSettings, "launcher_TIME42"}).has_value());
    {
        std::unique_lock lock(inbox->mutex);
        inbox->arrived.wait(lock, [&] { return !inbox->requests.empty(); });
        EXPECT_EQ(inbox->requests.back().kind, Kind::ShowSettings);
        EXPECT_EQ(inbox->requests.back().startup_id, "launcher_TIME42");
    }
    ASSERT_TRUE(send_request({Kind::Quit, ""}).has_value());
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

bool made_with_mode(const std::filesystem::path& folder, mode_t mode) {
    return mkdir(folder.c_str(), 0700) == 0 && chmod(folder.c_str(), mode) == 0;
}

// Without XDG_RUNTIME_DIR the shared name <tmp>/murel-<uid> is used only when it is this user's
// folder with mode 0700 (made so when missing); a folder made beforehand by another user, or open
// to others, or a link, is passed over (and left as it is) for the user's own folder.
TEST(InstanceFolder, TheSharedFallbackIsUsedOnlyWhenItIsPrivate) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("murel-instance-folder-" + std::to_string(getpid()));
    const std::string shared_name = "murel-" + std::to_string(getuid());
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> prepare;  // makes what stands at the shared name
        bool shared;                                   // the shared folder is used
        std::string why;                               // why it was passed over
    } cases[] = {
        {"missing: made", [](const fs::path&) { return true; }, true, ""},
        {"this user's, mode 0700", [](const fs::path& p) { return mkdir(p.c_str(), 0700) == 0; }, true, ""},
        {"this user's, open to all", [](const fs::path& p) { return made_with_mode(p, 0777); }, false,
         "its mode is 777, not 700"},
        {"this user's, readable by the group", [](const fs::path& p) { return made_with_mode(p, 0750); }, false,
         "its mode is 750, not 700"},
        {"another user's",
         [](const fs::path& p) { return mkdir(p.c_str(), 0700) == 0 && chown(p.c_str(), getuid() + 4242, getgid()) == 0; },
         false, "it belongs to user " + std::to_string(getuid() + 4242)},
        {"a link to a folder of this user's",
         [&](const fs::path& p) {
             return mkdir((root / "elsewhere").c_str(), 0700) == 0 && symlink((root / "elsewhere").c_str(), p.c_str()) == 0;
         },
         false, "it is not a folder"},
        {"a file", [](const fs::path& p) { return std::ofstream(p).good(); }, false, "it is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        ASSERT_TRUE(fs::create_directories(root));
        const fs::path shared = root / shared_name;
        const fs::path own = root / "home" / "state" / "runtime";
        if (!c.prepare(shared)) {
            // Giving a folder away needs the right to (the tests run as root here).
            GTEST_SKIP() << "could not prepare: " << std::strerror(errno);
        }
        struct stat before{};
        const bool existed = lstat(shared.c_str(), &before) == 0;
        std::string passed_over;
        auto dir = detail::private_folder(nullptr, root.string(), own.string(), &passed_over);
        ASSERT_TRUE(dir);
        EXPECT_EQ(*dir, c.shared ? shared.string() : own.string());
        EXPECT_EQ(passed_over, c.shared ? "" : shared.string() + ": " + c.why);
        struct stat used{};
        ASSERT_EQ(lstat(dir->c_str(), &used), 0);
        EXPECT_TRUE(S_ISDIR(used.st_mode));
        EXPECT_EQ(used.st_uid, getuid());
        EXPECT_EQ(used.st_mode & 07777, 0700u);
        if (existed && !c.shared) {
            // What stood there is left as it was.
            struct stat after{};
            ASSERT_EQ(lstat(shared.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
        // The user's own folder is held to the same rule: once open to others it is not used either.
        if (!c.shared) {
            ASSERT_EQ(chmod(own.c_str(), 0770), 0);
            EXPECT_FALSE(detail::private_folder(nullptr, root.string(), own.string()));
        }
    }
    fs::remove_all(root);
}

// With XDG_RUNTIME_DIR, its folder "murel", made private (the runtime folder is the user's alone,
// so a mode gone wrong is put right).
TEST(InstanceFolder, TheRuntimeFoldersOwnIsMadePrivate) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("murel-instance-runtime-" + std::to_string(getpid()));
    fs::remove_all(root);
    ASSERT_TRUE(fs::create_directories(root / "murel"));
    ASSERT_EQ(chmod((root / "murel").c_str(), 0755), 0);
    auto dir = detail::private_folder(root.c_str(), "/nonexistent", "/nonexistent/own");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, (root / "murel").string());
    struct stat st{};
    ASSERT_EQ(stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::remove_all(root);
}

// The start's single-instance step over a fake system: the only instance goes on; a second start
// gives way with code 0 (asking for the settings window unless --background, whether or not that
// arrives); a restarted one retries for 10 s first; --quit ends with 0 once its request is
// delivered and with 1 (and the reason in the log) when it cannot be, and with 0 when nothing runs.
TEST(InstanceSettle, ClaimsOrGivesWayWithTheRightExitCode) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        Switches switches;
        int others_for_claims;  // the claims that find another instance, then this one is alone
        bool delivered;
        std::optional<int> code;
        std::vector<Kind> sent;
        std::string line;  // logged
        std::chrono::milliseconds waited{0};
    };
    const int always = 1'000'000;
    const Case cases[] = {
        {"alone", {}, 0, true, std::nullopt, {}, ""},
        {"second start", {}, always, true, 0, {Kind::ShowSettings}, "another Murel is running; exiting"},
        {"second start, not heard", {}, always, false, 0, {Kind::ShowSettings}, "another Murel is running; exiting"},
        {"second start in the background", {true, false, false}, always, true, 0, {}, "another Murel is running; exiting"},
        {"restarted, the old one goes after 3 s", {false, true, false}, 15, true, std::nullopt, {}, "", 3000ms},
        {"restarted, the old one stays", {false, true, false}, always, true, 0, {Kind::ShowSettings},
         "another Murel is running; exiting", 10200ms},
        {"quit, delivered", {false, false, true}, always, true, 0, {Kind::Quit}, "asked the running Murel to quit"},
        {"quit, not delivered", {false, false, true}, always, false, 1, {Kind::Quit},
         "the running Murel could not be asked to quit: it does not listen"},
        {"quit, nothing runs", {false, false, true}, 0, true, 0, {}, "Murel is not running; nothing to quit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::time_point now{};
        int claims = 0;
        std::vector<Request> sent;
        StartHost host;
        host.claim = [&] { return claims++ < c.others_for_claims ? Claim::Another : Claim::Only; };
        host.send = [&](const Request& request) -> std::expected<void, std::string> {
            sent.push_back(request);
            if (!c.delivered) return std::unexpected(std::string("it does not listen"));
            return {};
        };
        host.now = [&] { return now; };
        host.sleep = [&](std::chrono::milliseconds d) { now += d; };
        log::ScopedCapture capture;
        EXPECT_EQ(settle(c.switches, host, "launcher_TIME7"), c.code);
        ASSERT_EQ(sent.size(), c.sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].kind, c.sent[i]);
            if (sent[i].kind == Kind::ShowSettings) {
                EXPECT_EQ(sent[i].startup_id, "launcher_TIME7");
            }
        }
        if (c.line.empty()) {
            EXPECT_TRUE(capture->lines().empty());
        } else {
            ASSERT_EQ(capture->lines().size(), 1u);
            EXPECT_EQ(capture->lines()[0].message, c.line);
            EXPECT_EQ(capture->lines()[0].level, c.code == 1 ? log::Level::Error : log::Level::Info);
        }
        EXPECT_EQ(now - Clock::time_point{}, c.waited);
    }
}

}  // namespace
}  // namespace murel::app::shell::instance
