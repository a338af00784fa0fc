#pragma once
// Runs murel_receiver (see receiver_x11.cpp for what it records) under the test's X display and
// collects its records as they come: tests start one, insert text into its window and wait for the
// text to arrive. Needs DISPLAY (the test services' Xvfb).
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace murel::test {

// An X server of the test's own (Xvfb), so no other test's windows take the focus or the keyboard
// while keys are typed: started on a free display number, which goes into DISPLAY; from then on
// the process has no session bus and nothing else of the user's session (session.h). Stopped when
// the object goes. Throws std::runtime_error when Xvfb cannot start.
class PrivateXServer {
public:
    PrivateXServer();
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;
    const std::string& display() const { return display_; }

private:
    int pid_ = -1;
    std::string display_;
};

class Receiver {
public:
    // Starts the receiver with `arguments` (its options) and waits until its window is mapped and
    // focused. Throws std::runtime_error when it cannot start or does not become ready in 60 s.
    explicit Receiver(std::vector<std::string> arguments = {});
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The receiver's X window, and the window inside it that takes the focus (the same one unless
    // it was started with --focus-child).
    unsigned long window() const { return window_; }
    unsigned long focus_window() const { return focus_; }
    // Every record so far, in order.
    std::vector<nlohmann::json> records() const;
    // The typed characters and pasted texts so far, joined in order.
    std::string text() const;
    // Waits until `done` holds for the records (checked on each new record), at most `timeout`.
    bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until text() is `expected` (false after `timeout` or when it can no longer become so).
    bool wait_for_text(std::string_view expected, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Ends the receiver (its window closes) and waits for it.
    void close();

private:
    void read_lines(int fd);

    int pid_ = -1;
    unsigned long window_ = 0;
    unsigned long focus_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> records_;
    std::string text_;  // received_text(records_), kept as the records come
    bool ended_ = false;
};

// The text the records add up to: "key" and "paste" texts in order.
std::string received_text(const std::vector<nlohmann::json>& records);

}  // namespace murel::test
