#pragma once
// A sound server that takes the connection and never answers: a local socket that listens and on
// which nobody accepts, so connections wait in its queue for good.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace murel::test {

class WedgedSoundServer {
public:
    explicit WedgedSoundServer(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 64) == 0;
    }
    ~WedgedSoundServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    WedgedSoundServer(const WedgedSoundServer&) = delete;
    WedgedSoundServer& operator=(const WedgedSoundServer&) = delete;

    bool listening() const { return listening_; }
    // The value of PULSE_SERVER that reaches it.
    std::string address() const { return "unix:" + path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool listening_ = false;
};

}  // namespace murel::test
