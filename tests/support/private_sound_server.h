#pragma once
// A sound server of a test's own, so no other test's devices, sounds or stalls reach it: its
// socket, state and settings live in a folder the caller gives (and removes once it has stopped).
// Either PulseAudio, or PipeWire as most desktops now run it: the PipeWire daemon, its PulseAudio
// service (pipewire-pulse) and the WirePlumber session manager, on a session bus of their own. The
// program reaches both the same way (PULSE_SERVER). It runs ahead of the tests where the user may
// raise it, as a desktop's sound server does, and ends with the process that started it.
#include <filesystem>
#include <string>
#include <vector>

namespace murel::test {

enum class SoundServerKind { PulseAudio, PipeWire };

// "PulseAudio", "PipeWire": for test names and traces.
const char* sound_server_name(SoundServerKind kind);

class PrivateSoundServer {
public:
    // Made in `dir` (created when missing); `modules` ("module-null-sink sink_name=...") are loaded
    // as it starts. Not started until start().
    explicit PrivateSoundServer(std::filesystem::path dir, std::vector<std::string> modules = {},
                                SoundServerKind kind = SoundServerKind::PulseAudio);
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // Starts it and waits until it answers with its modules loaded (for PipeWire, until the session
    // manager has linked the sources the modules make to their masters); a guard of two minutes
    // against one that never does. False when it did not start or answer.
    bool start();
    // Ends it and waits for its end, so its socket is gone once this returns; false when it had to
    // be killed (it did not end within two minutes of being asked).
    bool stop();
    bool running() const { return pid_ > 0; }
    SoundServerKind kind() const { return kind_; }
    // The process that answers at PULSE_SERVER (pulseaudio, or pipewire-pulse).
    int pid() const { return pid_; }
    // The value of PULSE_SERVER that reaches it.
    std::string address() const;
    // Runs `pactl <arguments>` against it; its exit status (0 on success) and what it printed.
    int pactl(const std::string& arguments, std::string* output = nullptr) const;

    // PipeWire only: ends the session manager, as when WirePlumber crashes or is stopped; true once
    // it has ended.
    bool stop_session_manager();
    // PipeWire only: removes every link into the ports of the nodes named `node` (a record stream's
    // node is named after its client: "Murel capture"), as a patchbay or a session manager that goes
    // away does; the stream itself stays connected. The number of links removed.
    int unlink_inputs_of(const std::string& node) const;

private:
    std::filesystem::path dir_;
    std::vector<std::string> modules_;
    SoundServerKind kind_;
    int pid_ = -1;
    // PipeWire's other processes: its session bus, the daemon and the session manager.
    int bus_ = -1, daemon_ = -1, session_manager_ = -1;
    bool start_pulseaudio();
    bool start_pipewire();
};

// The PULSE_SERVER of the shared PipeWire the test services start (scripts/services), once it is
// ready; empty when the services started none. False when it was started but did not come up.
bool shared_pipewire(std::string& address);

// Removes every link into the ports of `node` on the PipeWire that answers at `pulse_address` (a
// PULSE_SERVER value of pipewire-pulse, whose runtime folder holds the PipeWire socket too). The
// number of links removed.
int unlink_pipewire_inputs(const std::string& pulse_address, const std::string& node);

}  // namespace murel::test
