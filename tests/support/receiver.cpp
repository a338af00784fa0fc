/*
 * Starts helper processes for the typing tests and watches their output. PrivateXServer spawns
 * Xvfb, reads the display number it picks from a pipe and puts it in DISPLAY. Receiver spawns the
 * receiver with its stdout on a pipe; a reader thread parses each line into a JSON record under a
 * mutex and wakes waiters through a condition variable. The constructor blocks until a "ready"
 * record arrives, and close() must kill the process before joining the reader, which ends only
 * when the pipe closes.
 */
#include "receiver.h"
#include "session.h"
#include "test_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace murel::test {

PrivateXServer::PrivateXServer() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child; only the dup2 onto fd 3, which clears that flag,
    // reaches Xvfb.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Xvfb: no pipe");
    // -displayfd: Xvfb picks a free display number and writes it to the pipe once it is ready.
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // Neither output is the test's: a server outliving a test process that died would hold the
    // test runner's pipe open, and the runner would wait for it until its time limit.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("Xvfb: cannot start");
    }
    std::string number;
    pollfd fd{fds[0], POLLIN, 0};
    // A guard against a server that never starts: on a busy machine a start takes many seconds.
    while (number.find('\n') == std::string::npos && ::poll(&fd, 1, 120000) > 0) {
        char buffer[32];
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // 0 means the pipe closed before a full line; the check below turns that into an error.
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.empty() || number.find('\n') == std::string::npos) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb: no display number");
    }
    // The colon put in front of the number: GCC 12 at -O3 warns wrongly (-Wrestrict) about a literal
    // joined with a string.
    display_ = number.substr(0, number.find('\n'));
    // Example: Xvfb writing "5\n" gives ":5".
    display_.insert(display_.begin(), ':');
    setenv("DISPLAY", display_.c_str(), 1);
    // Nothing started on it reaches the user's session or starts a bus on it.
    leave_the_users_session();
}

PrivateXServer::~PrivateXServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string received_text(const std::vector<nlohmann::json>& records) {
    std::string text;
    for (const auto& record : records) {
        auto event = record.value("event", "");
        if (event == "key" || event == "paste") text += record.value("text", "");
    }
    return text;
}

Receiver::Receiver(std::vector<std::string> arguments) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("receiver: no pipe");
    std::vector<std::string> all{murel::test::receiver_program()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout goes to the pipe; stderr stays the test's.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("receiver: cannot start " + all[0]);
    }
    // Started before the wait below, which only the records this thread adds can satisfy.
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
    bool ready = wait_for(
        [](const auto& records) {
            for (const auto& r : records)
                if (r.value("event", "") == "ready") return true;
            return false;
        },
        std::chrono::seconds(60));
    // close() kills the process so the reader reaches EOF and can be joined; a still-joinable
    // thread destroyed while the constructor unwinds would terminate the program.
    if (!ready) {
        close();
        throw std::runtime_error("receiver: not ready");
    }
    std::lock_guard lock(mutex_);
    // No break, so the last "ready" record wins; focus falls back to the window when the record
    // names none.
    for (const auto& r : records_)
        if (r.value("event", "") == "ready") {
            window_ = r.value("window", 0UL);
            focus_ = r.value("focus", window_);
        }
}

Receiver::~Receiver() { close(); }

// The order matters: the reader blocks in read() until the pipe closes, so joining before the kill
// would hang. A second call does nothing.
void Receiver::close() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
}

void Receiver::read_lines(int fd) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // EOF or an error ends the loop; bytes after the last newline are dropped.
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            auto line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Parsed without exceptions, so lines that are not JSON are skipped.
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_discarded()) continue;
            std::lock_guard lock(mutex_);
            auto event = record.value("event", "");
            if (event == "key" || event == "paste") text_ += record.value("text", "");
            records_.push_back(std::move(record));
            changed_.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Lets waiters stop early once no more records can come.
    ended_ = true;
    changed_.notify_all();
}

std::vector<nlohmann::json> Receiver::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::string Receiver::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

bool Receiver::wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // done is checked again because the wait also ends on ended_; output that ended without done
    // holding gives false.
    return changed_.wait_for(lock, timeout, [&] { return done(records_) || ended_; }) && done(records_);
}

bool Receiver::wait_for_text(std::string_view expected, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Stops early once the text can no longer become the expected one.
    std::size_t verified = 0;
    // Each wake compares only what was added since the last check. Example: for "abc", a text of
    // "ab" matches and sets verified to 2; a later "abX" compares "X" with "c" and ends the wait.
    changed_.wait_for(lock, timeout, [&] {
        if (text_.size() >= expected.size() || ended_) return true;
        std::string_view added = std::string_view(text_).substr(verified);
        if (expected.substr(verified, added.size()) != added) return true;
        verified = text_.size();
        return false;
    });
    // Only an exact match is true, whether the wait ended on a match, a mismatch, enough text, the
    // end of output or the timeout.
    return text_ == expected;
}

}  // namespace murel::test
