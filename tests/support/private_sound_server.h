#pragma once
// A PulseAudio server of a test's own, so no other test's devices, sounds or stalls reach it: its
// socket, state and settings live in a folder the caller gives (and removes once it has stopped).
// It runs ahead of the tests where the user may raise it, as a desktop's sound server does, and
// ends with the process that started it.
#include <filesystem>
#include <string>
#include <vector>

namespace murel::test {

class PrivateSoundServer {
public:
    // Made in `dir` (created when missing); `modules` ("module-null-sink sink_name=...") are loaded
    // as it starts. Not started until start().
    explicit PrivateSoundServer(std::filesystem::path dir, std::vector<std::string> modules = {});
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // Starts it and waits until it answers (a guard of two minutes against one that never does);
    // false when it did not start or answer.
    bool start();
    // Ends it and waits for its end, so its socket is gone once this returns; false when it had to
    // be killed (it did not end within two minutes of being asked).
    bool stop();
    bool running() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // The value of PULSE_SERVER that reaches it.
    std::string address() const;
    // Runs `pactl <arguments>` against it; its exit status (0 on success) and what it printed.
    int pactl(const std::string& arguments, std::string* output = nullptr) const;

private:
    std::filesystem::path dir_;
    std::vector<std::string> modules_;
    int pid_ = -1;
};

}  // namespace murel::test
