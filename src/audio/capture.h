#pragma once
// Opening a capture input: an optional device name becomes one running capture stream wired to the
// conversion pipeline, handed out as a `Capture` whose `samples` carry 16 kHz mono f32 lists.
#include "audio/converter.h"
#include "audio/error.h"
#include "audio/host.h"
#include "common/channel.h"
#include "common/thread.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace murel::audio {

// An open input. Owned by one holder, moved, released exactly once (on destruction or `release`).
class Capture {
public:
    Receiver<SampleList> samples;
    std::unique_ptr<InputStream> stream;  // none for the WAV test input
    std::string name;
    SharedFlag alive;  // cleared by the stream's error callback on a real failure
    SharedFlag stop;   // set first thing on release
    std::uint32_t sample_rate = 0;

    Capture() = default;
    Capture(Receiver<SampleList> samples, std::unique_ptr<InputStream> stream, std::string name, SharedFlag alive,
            SharedFlag stop, std::uint32_t sample_rate);
    Capture(Capture&&) noexcept = default;
    Capture& operator=(Capture&& other) noexcept;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() { release(); }

    bool is_alive() const { return alive && alive->load(); }
    // Sets `stop`, closes the stream (waiting for its capture thread), drops the channel end.
    void release();
};

// Opens the named input (exact byte match), or the automatic choice without a name.
std::expected<Capture, AudioError> open_microphone(const std::optional<std::string>& name);
std::expected<Capture, AudioError> open_microphone(Host& host, const std::optional<std::string>& name);

// Every list waiting in the capture's channel, joined, without blocking.
SampleList drain(Capture& capture);

// The state the stream's error callback owns.
struct StreamHealth {
    std::chrono::steady_clock::time_point started;
    SharedFlag alive;
    std::uint32_t gaps = 0;
};

// The error callback: gaps are counted (warned at powers of two after the first second), a real-time
// refusal is a debug line, any other error is a warning and clears `alive`.
void on_stream_error(StreamHealth& health, const StreamError& error);

}  // namespace murel::audio
