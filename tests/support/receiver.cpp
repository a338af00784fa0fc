#include "receiver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace murel::test {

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
    std::vector<std::string> all{MUREL_RECEIVER_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("receiver: cannot start " + all[0]);
    }
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
    bool ready = wait_for([](const auto& records) {
        for (const auto& r : records)
            if (r.value("event", "") == "ready") return true;
        return false;
    });
    if (!ready) {
        close();
        throw std::runtime_error("receiver: not ready");
    }
    std::lock_guard lock(mutex_);
    for (const auto& r : records_)
        if (r.value("event", "") == "ready") window_ = r.value("window", 0UL);
}

Receiver::~Receiver() { close(); }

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
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            auto line = pending.substr(0, end);
            pending.erase(0, end + 1);
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_discarded()) continue;
            std::lock_guard lock(mutex_);
            records_.push_back(std::move(record));
            changed_.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::vector<nlohmann::json> Receiver::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::string Receiver::text() const { return received_text(records()); }

bool Receiver::wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(records_) || ended_; }) && done(records_);
}

bool Receiver::wait_for_text(std::string_view expected, std::chrono::milliseconds timeout) const {
    return wait_for(
        [&](const auto& records) {
            auto text = received_text(records);
            return text == expected || text.size() > expected.size() ||
                   std::string_view(expected).substr(0, text.size()) != text;
        },
        timeout) &&
           text() == expected;
}

}  // namespace murel::test
