/*
 * Turns an optional device name into a running capture and hands it out as a `Capture`.
 * `open_microphone` picks the device (the given name, the preferred one, or the default), reads
 * its default configuration, and builds a conversion sink that the stream's data callback owns. It
 * pairs that with an error callback owning a `StreamHealth`, starts the stream, and returns the
 * receiving end of the sink's channel. The holder pulls samples with `drain`. `mark_release` and
 * `past_release` share a `ReleaseTrack` whose `sent` counter the sink advances, so the holder can
 * tell when everything recorded before the key release has been drained.
 */
#include "audio/capture.h"

#include "audio/devices.h"
#include "audio/endpoints.h"
#include "audio/log_target.h"
#include "common/log.h"

#include <algorithm>

namespace murel::audio {

namespace {
// The `n != 0` guard is needed because `0 & (0 - 1)` is also 0; for example 8 & 7 is 0 (true) and
// 6 & 5 is 4 (false).
bool is_power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }
}  // namespace

// Only `NoMicrophone` leaves out `detail`. The final empty return is reached only for a value
// outside the enumerators.
std::string AudioError::display() const {
    switch (kind) {
        case Kind::NoMicrophone: return "no microphone is connected";
        case Kind::CannotOpen: return fmt::format("the microphone cannot be opened: {}", detail);
        case Kind::UnsupportedFormat: return fmt::format("the microphone's format is not supported: {}", detail);
        case Kind::NoSoundServer: return fmt::format("the sound server cannot be reached: {}", detail);
    }
    return {};
}

// "?" is returned only for a value outside the enumerators.
std::string_view format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U24: return "U24";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
        case SampleFormat::DsdU8: return "DsdU8";
        case SampleFormat::DsdU16: return "DsdU16";
        case SampleFormat::DsdU32: return "DsdU32";
    }
    return "?";
}

// Accepted exactly when `format_bytes` knows a size. That is the same seven formats
// `on_sample_bytes` converts, so I24, I64, U24, U32, U64 and the DSD formats are refused before a
// stream is built.
bool format_accepted(SampleFormat format) { return format_bytes(format) != 0; }

std::size_t format_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::F32: return 4;
        case SampleFormat::F64: return 8;
        default: return 0;
    }
}

// A non-empty `description` from the backend wins over the generic text for the kind.
std::string StreamError::display() const {
    if (!description.empty()) return description;
    switch (kind) {
        case StreamErrorKind::BufferOverrun: return "The input buffer overflowed: the device delivered late.";
        case StreamErrorKind::RealTimeDenied: return "Real-time scheduling was refused for the capture thread.";
        case StreamErrorKind::DeviceNotAvailable: return "The device is no longer available, for example it was unplugged.";
        case StreamErrorKind::StreamInvalidated: return "The stream is no longer valid.";
        case StreamErrorKind::BackendSpecific: return "The audio system reported an error.";
    }
    return {};
}

// A missing track is replaced by a fresh one, so `mark_release` and `past_release` always have one
// to use after this constructor.
Capture::Capture(Receiver<SampleList> samples_, std::unique_ptr<InputStream> stream_, std::string name_, SharedFlag alive_,
                 SharedFlag stop_, std::uint32_t sample_rate_, std::shared_ptr<ReleaseTrack> track_)
    : samples(std::move(samples_)),
      stream(std::move(stream_)),
      name(std::move(name_)),
      alive(std::move(alive_)),
      stop(std::move(stop_)),
      sample_rate(sample_rate_),
      track(track_ ? std::move(track_) : std::make_shared<ReleaseTrack>()) {}

// The current stream is released first, so its capture thread has stopped before its fields are
// overwritten. A self-move is skipped because `release` would close the very stream being kept.
Capture& Capture::operator=(Capture&& other) noexcept {
    if (this != &other) {
        release();
        samples = std::move(other.samples);
        stream = std::move(other.stream);
        name = std::move(other.name);
        alive = std::move(other.alive);
        stop = std::move(other.stop);
        sample_rate = other.sample_rate;
        drained = other.drained;
        track = std::move(other.track);
    }
    return *this;
}

// The order matters: `stop` is set, then the stream is destroyed (joining the capture thread,
// which drops the sink and its sender), and only then is the receiving end closed.
void Capture::release() {
    if (stop) stop->store(true);
    stream.reset();  // waits for the capture thread; drops the sink and so the sending end
    samples.close();
    alive.reset();
    stop.reset();
}

// `reached` is cleared first, so `past_release` answers nothing until this new mark is reached.
// With no stream, `at` becomes `drained`: with 32000 samples drained, every later sample counts as
// after the release.
void Capture::mark_release() {
    if (!track) track = std::make_shared<ReleaseTrack>();
    track->reached.store(false);
    if (!stream) {
        track->at.store(drained);
        track->reached.store(true);
        return;
    }
    // The stream keeps the callback, and with it the track, until it is reached or replaced.
    stream->mark_release([track = track] {
        // Runs once the stream has handed over everything recorded up to the release. The sink's
        // count of samples sent at that moment is where pre-release audio ends.
        track->at.store(track->sent->load());
        track->reached.store(true);
    });
}

// For example, with `at` = 48000: `drained` = 47000 gives nothing, since 1000 pre-release samples
// are still undrained, while `drained` = 48320 gives 320.
std::optional<std::uint64_t> Capture::past_release() const {
    if (!track || !track->reached.load()) return std::nullopt;
    const std::uint64_t at = track->at.load();
    if (drained < at) return std::nullopt;
    return drained - at;
}

// Loops `try_recv` until the channel is empty, and advances `drained` by the joined total, which
// `past_release` compares with `track->at`.
SampleList drain(Capture& capture) {
    SampleList out;
    while (true) {
        auto got = capture.samples.try_recv();
        if (!got) break;
        out.insert(out.end(), got->begin(), got->end());
    }
    capture.drained += out.size();
    return out;
}

// Gaps in the stream's first second are debug lines only, but they still count. For example, three
// early gaps followed by one later gap warns at 4 so far, while later totals of 5, 6 and 7 stay
// silent until 8.
void on_stream_error(StreamHealth& health, const StreamError& error) {
    switch (error.kind) {
        case StreamErrorKind::BufferOverrun: {
            ++health.gaps;
            auto elapsed = std::chrono::steady_clock::now() - health.started;
            if (elapsed < std::chrono::seconds(1)) {
                log::debug(kTarget, "microphone: a gap while the stream started");
            } else if (is_power_of_two(health.gaps)) {
                log::warn(kTarget, "microphone: audio gaps ({} so far): the device delivered late", health.gaps);
            }
            return;
        }
        case StreamErrorKind::RealTimeDenied:
            log::debug(kTarget, "microphone: {}", error.display());
            return;
        // Any other kind is treated as fatal for the stream: clearing `alive` makes
        // `Capture::is_alive` false.
        default:
            log::warn(kTarget, "microphone stream error: {}", error.display());
            if (health.alive) health.alive->store(false);
            return;
    }
}

std::expected<Capture, AudioError> open_microphone(const std::optional<std::string>& name) {
    return open_microphone(default_host(), name);
}

// The device is matched by exact name. An unmatched or absent name falls back to the host's
// default input.
std::expected<Capture, AudioError> open_microphone(Host& host, const std::optional<std::string>& wanted_in) {
    // 1. The wanted name: the given one, or the automatic choice.
    std::optional<std::string> wanted = wanted_in;
    // With no name and no preferred device, `wanted` stays empty, the default device is used, and
    // the label stays "default".
    if (!wanted) {
        if (auto preferred = preferred_device(host)) wanted = preferred->device.name;
    }
    // 2. The kind label for the log line.
    std::string label = "default";
    std::vector<InputDevice> listed;
    // Looks the name up in `listed`, which is filled only when a name is wanted; a name not in the
    // list gives "unknown".
    auto kind_of = [&listed](const std::string& name) {
        for (const auto& device : listed)
            if (device.name == name) return std::string(kind_text(device.kind));
        return std::string("unknown");
    };
    if (wanted) {
        listed = list_input_devices(host);
        label = kind_of(*wanted);
    }
    // 3. The device.
    DevicePtr device;
    // If the host cannot list its inputs, the fallback to the default device happens without a
    // warning.
    if (wanted) {
        auto devices = host.input_devices();
        if (devices) {
            for (const auto& candidate : *devices) {
                auto candidate_name = candidate->name();
                if (candidate_name && *candidate_name == *wanted) {
                    device = candidate;
                    break;
                }
            }
            if (!device) log::warn(kTarget, "microphone \"{}\" is not connected; using the default one", *wanted);
        }
    }
    // True when a name was wanted but no listed device carries it; the label is then taken from
    // the default device's name below.
    const bool fallback = wanted && !device;
    if (!device) device = host.default_input_device();
    // 4. No input: none exists, or the sound server that would have them cannot be reached.
    if (!device) {
        // `reachable` separates an unreachable sound server from a reachable one that has no
        // input.
        if (auto reached = host.reachable(); !reached) return std::unexpected(AudioError::no_sound_server(reached.error()));
        return std::unexpected(AudioError::no_microphone());
    }
    // 5. A default device whose name cannot be read still opens, under a placeholder. Taken in
    // place of the wanted one, it is logged with its own kind.
    std::string device_name = device->name().value_or("unnamed input");
    if (fallback) label = kind_of(device_name);
    // 6.
    auto config = device->default_input_config();
    if (!config) return std::unexpected(AudioError::cannot_open(config.error()));
    // 7.
    std::size_t channels = std::max<std::size_t>(config->channels, 1);
    // 8.
    auto [sender, receiver] = make_channel<SampleList>();
    SharedFlag alive = make_flag(true);
    // 9.
    auto sink = new_sink(config->sample_rate, channels, std::move(sender));
    if (!sink) return std::unexpected(sink.error());
    // 10.
    sink->fade_total = sink->fade_remaining = 2 * sink->chunk;
    // 11.
    SampleFormat format = config->format;
    // Checked after the sink exists; on refusal the sink and its sender are dropped with this
    // return.
    if (!format_accepted(format)) return std::unexpected(AudioError::unsupported_format(std::string(format_name(format))));
    // 12.
    auto track = std::make_shared<ReleaseTrack>();
    // The sink shares the track's counter, so the stream's `mark_release` callback reads exactly
    // what the sink has sent.
    sink->sent = track->sent;
    StreamHealth health{std::chrono::steady_clock::now(), alive, 0};
    // The callback owns the sink by move and is `mutable` because each block changes the sink's
    // pending samples, fade and counters.
    DataCallback data = [sink = std::move(*sink), format](std::span<const std::byte> bytes) mutable {
        on_sample_bytes(sink, format, bytes);
    };
    ErrorCallback on_error = [health = std::move(health)](StreamError error) mutable { on_stream_error(health, error); };
    auto stream = device->build_input_stream(*config, std::move(data), std::move(on_error));
    if (!stream) return std::unexpected(AudioError::cannot_open(stream.error()));
    if (auto started = (*stream)->play(); !started) return std::unexpected(AudioError::cannot_open(started.error()));
    // 13.
    std::string suffix;
    // The system level is optional; without it the log line has no suffix.
    if (auto level = system_level(host, device_name))
        suffix = fmt::format(", system level {:.0f} %, {}", level->level * 100.0f, level->muted ? "muted" : "not muted");
    log::info(kTarget, "microphone open: {} ({}), {} Hz, {} ch, {}{}", device_name, label, config->sample_rate, channels,
              format_name(format), suffix);
    // 14.
    return Capture(std::move(receiver), std::move(*stream), std::move(device_name), std::move(alive), make_flag(false),
                   config->sample_rate, std::move(track));
}

}  // namespace murel::audio
