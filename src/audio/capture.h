#pragma once
// Opening a capture input: an optional device name becomes one running capture stream wired to the
// conversion pipeline, handed out as a `Capture` whose `samples` carry 16 kHz mono f32 lists.
#include "audio/answer_limit.h"
#include "audio/converter.h"
#include "audio/error.h"
#include "audio/host.h"
#include "common/channel.h"
#include "common/thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace murel::audio {

// Where the audio recorded before the release ends, counted in samples sent on the capture's
// channel. The capture thread writes it; the holder reads it.
struct ReleaseTrack {
    std::shared_ptr<std::atomic<std::uint64_t>> sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<bool> reached{false};
    std::atomic<std::uint64_t> at{0};  // `sent` when everything recorded before the release had been sent
};

// An open input. Owned by one holder, moved, released exactly once (on destruction or `release`).
class Capture {
public:
    Receiver<SampleList> samples;
    std::unique_ptr<InputStream> stream;  // none for the WAV test input
    std::string name;
    SharedFlag alive;  // cleared by the stream's error callback on a real failure
    SharedFlag stop;   // set first thing on release
    std::uint32_t sample_rate = 0;
    // Samples `drain` has taken so far, and where the audio recorded before the last release ends
    // (the sink counts what it sends into `track->sent`).
    std::uint64_t drained = 0;
    std::shared_ptr<ReleaseTrack> track;

    Capture() = default;
    Capture(Receiver<SampleList> samples, std::unique_ptr<InputStream> stream, std::string name, SharedFlag alive,
            SharedFlag stop, std::uint32_t sample_rate, std::shared_ptr<ReleaseTrack> track = nullptr);
    Capture(Capture&&) noexcept = default;
    Capture& operator=(Capture&& other) noexcept;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() { release(); }

    bool is_alive() const { return alive && alive->load(); }
    // Sets `stop`, closes the stream (waiting for its capture thread), drops the channel end.
    void release();

    // The dictation key went up: asks the stream for everything the device recorded up to now.
    // Without a stream (the test input) everything sent so far counts as recorded before it.
    void mark_release();
    // After `mark_release`: how many of the samples drained so far were recorded after the
    // release; none while audio recorded before it is still on its way (not yet sent, or sent but
    // not yet drained).
    std::optional<std::uint64_t> past_release() const;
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
