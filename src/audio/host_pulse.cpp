// The audio device layer over PulseAudio: sources are the inputs, the server's default source is the
// default input, and a record stream is the capture. A sink's monitor is never an input: it records
// whatever the computer plays, so it is neither listed nor taken as the default (with only monitors
// there is no microphone).
#include "audio/host.h"
#include "audio/pulse.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace murel::audio {

namespace {

using pulse::Connection;
using pulse::LoopLock;

std::atomic<bool> g_hold_reading{false};

// What the layer keeps of a source.
struct SourceSnapshot {
    std::string id;           // the source's name, its stable identity on the server
    std::string description;  // the friendly name, the device name everywhere else
    std::string form_factor;  // device.form_factor
    std::string bus;          // device.bus
    std::string device_class; // device.class
    std::uint32_t port_type = PA_DEVICE_PORT_TYPE_UNKNOWN;
    bool is_monitor = false;
    bool has_card = false;
    pa_sample_spec spec{};
    pa_cvolume volume{};
    bool muted = false;
};

SourceSnapshot snapshot(const pa_source_info* info) {
    SourceSnapshot s;
    s.id = info->name ? info->name : "";
    s.description = info->description ? info->description : "";
    auto prop = [&](const char* key) {
        const char* value = pa_proplist_gets(info->proplist, key);
        return std::string(value ? value : "");
    };
    s.form_factor = prop(PA_PROP_DEVICE_FORM_FACTOR);
    s.bus = prop(PA_PROP_DEVICE_BUS);
    s.device_class = prop(PA_PROP_DEVICE_CLASS);
    if (info->active_port) s.port_type = info->active_port->type;
    s.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    s.has_card = info->card != PA_INVALID_INDEX;
    s.spec = info->sample_spec;
    s.volume = info->volume;
    s.muted = info->mute != 0;
    return s;
}

// A sink's monitor, by the server's link or by its class.
bool is_monitor(const SourceSnapshot& s) { return s.is_monitor || s.device_class == "monitor"; }

DeviceDescription describe(const SourceSnapshot& s) {
    DeviceDescription d;
    const std::string& ff = s.form_factor;
    if (ff == "microphone" || ff == "webcam") d.device_type = DeviceType::Microphone;
    else if (ff == "headset" || ff == "hands-free") d.device_type = DeviceType::Headset;
    else if (ff == "handset") d.device_type = DeviceType::Handset;
    else if (ff == "speaker") d.device_type = DeviceType::Speaker;
    else if (ff == "headphone") d.device_type = DeviceType::Headphones;
    else if (!ff.empty() && ff != "internal") d.device_type = DeviceType::Other;
    // The active port refines an internal or unlabelled device.
    if (d.device_type == DeviceType::Unknown) {
        switch (s.port_type) {
            case PA_DEVICE_PORT_TYPE_MIC: d.device_type = DeviceType::Microphone; break;
            case PA_DEVICE_PORT_TYPE_HEADSET: d.device_type = DeviceType::Headset; break;
            case PA_DEVICE_PORT_TYPE_HANDSET: d.device_type = DeviceType::Handset; break;
            default: break;
        }
    }
    if (is_monitor(s)) {
        d.interface_type = InterfaceType::LineLevel;  // a loopback input (never listed; see above)
        return d;
    }
    switch (s.port_type) {
        case PA_DEVICE_PORT_TYPE_LINE:
        case PA_DEVICE_PORT_TYPE_AUX: d.interface_type = InterfaceType::LineLevel; return d;
        case PA_DEVICE_PORT_TYPE_HDMI: d.interface_type = InterfaceType::Hdmi; return d;
        case PA_DEVICE_PORT_TYPE_SPDIF: d.interface_type = InterfaceType::Spdif; return d;
        default: break;
    }
    if (s.bus == "usb") d.interface_type = InterfaceType::Usb;
    else if (s.bus == "bluetooth") d.interface_type = InterfaceType::Bluetooth;
    else if (s.bus == "pci" || s.bus == "isa") d.interface_type = InterfaceType::BuiltIn;
    else if (s.bus == "network" || s.id.find(".tunnel") != std::string::npos) d.interface_type = InterfaceType::Network;
    else if (!s.has_card) d.interface_type = InterfaceType::Virtual;  // a filter or remap source
    return d;
}

SampleFormat format_of(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_U8: return SampleFormat::U8;
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
        case PA_SAMPLE_ALAW:   // companded 8-bit: the server expands it to 16-bit
        case PA_SAMPLE_ULAW: return SampleFormat::I16;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        // 24-bit sources: the server widens every sample to 32 bits for the stream, losing nothing.
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return SampleFormat::I32;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
        default: return SampleFormat::I24;
    }
}

// The sample format a record stream asks for: the native-endian form of the accepted formats.
pa_sample_format_t wire_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8: return PA_SAMPLE_U8;
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        default: return PA_SAMPLE_INVALID;
    }
}

// The queries (the inputs, the default input, an input's level) share one connection, opened at
// the first and kept while it holds: the start of a dictation asks several of them, and each new
// connection costs a thread and a handshake with the sound server. Queries from several threads
// take turns on `g_query_lock`; a connection that failed, or one to another server than PULSE_SERVER
// names now, is replaced at the next query. A wedged one (its server let the time limit pass) is
// kept, and every query fails at once with NO_ANSWER until the server answers again: the start of a
// dictation, which asks several things in a row, waits for a silent server once, not once a query.
std::mutex g_query_lock;
std::unique_ptr<Connection> g_query;
std::string g_query_server;

// With `g_query_lock` held: the connection, or the reason none can be used.
std::expected<Connection*, std::string> query_connection() {
    const char* named = std::getenv("PULSE_SERVER");
    const std::string server = named ? named : "";
    if (g_query) {
        bool ready = false;
        bool wedged = false;
        if (server == g_query_server) {
            LoopLock lock(g_query->loop());
            const auto state = pa_context_get_state(g_query->context());
            if (!g_query->answering() && PA_CONTEXT_IS_GOOD(state) && !g_query->answers_again()) wedged = true;
            else ready = state == PA_CONTEXT_READY && g_query->answering();
        }
        if (wedged) return std::unexpected(std::string(pulse::NO_ANSWER));
        if (ready) return g_query.get();
        g_query.reset();
    }
    auto opened = Connection::open_or_wedged("Murel", "murel-pulse");
    if (!opened) return std::unexpected(opened.error());
    g_query = std::move(*opened);
    g_query_server = server;
    LoopLock lock(g_query->loop());
    if (!g_query->answering()) return std::unexpected(std::string(pulse::NO_ANSWER));
    return g_query.get();
}

std::optional<SourceSnapshot> source_by_id(Connection& c, const std::string& id) {
    struct Result {
        pa_threaded_mainloop* loop;
        std::optional<SourceSnapshot> source;
    } result{c.loop(), std::nullopt};
    LoopLock lock(c.loop());
    pa_operation* op = pa_context_get_source_info_by_name(
        c.context(), id.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* r = static_cast<Result*>(userdata);
            if (eol == 0 && info) r->source = snapshot(info);
            else pa_threaded_mainloop_signal(r->loop, 0);
        },
        &result);
    if (!c.wait(op)) return std::nullopt;
    return result.source;
}

// A record stream on its own connection: the connection's loop thread is the capture thread.
class PulseStream final : public InputStream {
public:
    PulseStream(std::unique_ptr<Connection> connection, DataCallback data, ErrorCallback error, std::size_t frame_bytes)
        : connection_(std::move(connection)), data_(std::move(data)), error_(std::move(error)), frame_bytes_(frame_bytes) {}

    ~PulseStream() override {
        {
            LoopLock lock(connection_->loop());
            drop_timing_request();
            if (stream_) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
            pa_context_set_state_callback(connection_->context(), nullptr, nullptr);
        }
        connection_->stop();  // joins the loop thread: no callback runs after this
    }

    std::expected<void, std::string> connect(const std::string& source, const pa_sample_spec& spec) {
        LoopLock lock(connection_->loop());
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Dictation");
        stream_ = pa_stream_new_with_proplist(connection_->context(), "Dictation", &spec, nullptr, props);
        pa_proplist_free(props);
        if (!stream_) return std::unexpected(connection_->last_error());
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
        pa_context_set_state_callback(connection_->context(), &PulseStream::on_context_state, this);
        // Samples come in fragments of about 10 ms (without a fragment size the server hands them
        // over in lumps of seconds). The stream never moves: a vanished device fails it instead of
        // silently recording from another microphone.
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return std::unexpected(connection_->last_error());
        pulse::Deadline deadline(connection_->loop(), connection_->context(), answer_limit());
        while (true) {
            pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(connection_->last_error());
            if (deadline.passed()) {
                connection_->set_timed_out();
                return std::unexpected(connection_->last_error());
            }
            pa_threaded_mainloop_wait(connection_->loop());
        }
        ready_ = true;
        return {};
    }

    std::expected<void, std::string> play() override {
        LoopLock lock(connection_->loop());
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return std::unexpected(connection_->last_error());
        if (!connection_->wait(pa_stream_cork(stream_, 0, &PulseStream::on_success, connection_->loop())))
            return std::unexpected(connection_->last_error());
        return {};
    }

    // Where the audio recorded at this moment ends is found from the stream's timing: the server
    // says how much it holds that we have not read yet and how long its source takes to hand over a
    // sample; what was recorded between the release and that measurement is taken off again. The
    // answer is not waited for here: it comes on the capture thread, which then reads on until its
    // read position reaches the release.
    void mark_release(std::move_only_function<void()> reached) override {
        timeval released{};
        pa_gettimeofday(&released);
        LoopLock lock(connection_->loop());
        drop_timing_request();
        release_ = Release{released, std::nullopt, std::move(reached)};
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY)
            timing_ = pa_stream_update_timing_info(stream_, &PulseStream::on_timing, this);
        // Without an answer to wait for, what has been read is all there is.
        if (!timing_) release_reached();
    }

private:
    struct Release {
        timeval at;
        std::optional<std::uint64_t> target;  // in bytes read from the stream
        std::move_only_function<void()> reached;
    };

    static void on_success(pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

    // With the loop locked.
    void drop_timing_request() {
        if (!timing_) return;
        pa_operation_cancel(timing_);
        pa_operation_unref(timing_);
        timing_ = nullptr;
    }

    void release_reached() {
        if (!release_) return;
        auto reached = std::move(release_->reached);
        release_.reset();
        if (reached) reached();
    }

    static void on_timing(pa_stream* stream, int success, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        if (self->timing_) {
            pa_operation_unref(self->timing_);
            self->timing_ = nullptr;
        }
        if (!self->release_ || self->release_->target) return;
        const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
        if (!info || info->read_index_corrupt) {
            self->release_reached();
            return;
        }
        self->release_->target = release_position(self->read_, *info, self->release_->at, *pa_stream_get_sample_spec(stream));
        if (*self->release_->target <= self->read_) self->release_reached();
    }

    // The byte position (counted like `read`, the bytes read so far) of the last sample recorded at
    // `released`, from timing information measured at or after it.
    static std::uint64_t release_position(std::uint64_t read, const pa_timing_info& info, const timeval& released,
                                          const pa_sample_spec& spec) {
        const std::int64_t unread = std::max<std::int64_t>(info.write_index - info.read_index, 0);
        std::uint64_t newest = read + static_cast<std::uint64_t>(unread) + pa_usec_to_bytes(info.source_usec, &spec);
        if (pa_timeval_cmp(&info.timestamp, &released) > 0) {
            const std::uint64_t later = pa_usec_to_bytes(pa_timeval_diff(&info.timestamp, &released), &spec);
            newest = newest > later ? newest - later : 0;
        }
        return newest;
    }

    static void on_state(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) self->fail();
    }

    static void on_context_state(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
        if (self->ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->fail();
    }

    void fail() {
        if (failed_) return;
        failed_ = true;
        int code = pa_context_errno(connection_->context());
        StreamError error;
        error.kind = (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY || code == PA_ERR_CONNECTIONTERMINATED)
                         ? StreamErrorKind::DeviceNotAvailable
                         : StreamErrorKind::BackendSpecific;
        error.description = code == PA_OK ? std::string("the recording stream ended") : std::string(pa_strerror(code));
        if (code == PA_ERR_KILLED) error.description = "the input device was removed (" + error.description + ")";
        error_(std::move(error));
    }

    static void on_overflow(pa_stream*, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        self->error_(StreamError{StreamErrorKind::BufferOverrun, {}});
    }

    static void on_read(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        if (g_hold_reading.load()) return;
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0) return;
            if (bytes == 0) break;
            if (!data) {
                // A hole: the server dropped samples the client did not take in time.
                self->error_(StreamError{StreamErrorKind::BufferOverrun, {}});
                self->advance(bytes);
            } else {
                // The fragment that holds the release is split there: its first part goes before the
                // release is reported, the rest after it.
                const auto* at = static_cast<const std::byte*>(data);
                std::size_t left = bytes;
                if (self->release_ && self->release_->target && *self->release_->target < self->read_ + left) {
                    const std::size_t before = static_cast<std::size_t>(*self->release_->target - self->read_);
                    self->deliver(at, before);
                    self->advance(before);
                    at += before;
                    left -= before;
                }
                self->deliver(at, left);
                self->advance(left);
            }
            pa_stream_drop(stream);
        }
    }

    // Counts bytes read; reports the release once the read position has reached it.
    void advance(std::size_t bytes) {
        read_ += bytes;
        if (release_ && release_->target && read_ >= *release_->target) release_reached();
    }

    // Hands whole frames to the data callback, carrying a split frame over to the next fragment.
    void deliver(const std::byte* data, std::size_t bytes) {
        if (bytes == 0) return;
        if (carry_.empty() && bytes % frame_bytes_ == 0) {
            data_(std::span<const std::byte>(data, bytes));
            return;
        }
        carry_.insert(carry_.end(), data, data + bytes);
        std::size_t whole = carry_.size() - carry_.size() % frame_bytes_;
        if (whole > 0) {
            data_(std::span<const std::byte>(carry_.data(), whole));
            carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(whole));
        }
    }

    std::unique_ptr<Connection> connection_;
    DataCallback data_;
    ErrorCallback error_;
    std::size_t frame_bytes_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    bool failed_ = false;
    std::vector<std::byte> carry_;
    std::uint64_t read_ = 0;               // bytes read from the stream (holes included)
    std::optional<Release> release_;       // a release not yet reached
    pa_operation* timing_ = nullptr;       // the timing request of that release, until it is answered
};

class PulseDevice final : public Device {
public:
    explicit PulseDevice(SourceSnapshot source) : source_(std::move(source)) {}

    std::expected<std::string, std::string> name() const override {
        if (source_.description.empty()) return std::unexpected(std::string("the input has no name"));
        return source_.description;
    }
    std::expected<DeviceDescription, std::string> description() const override { return describe(source_); }

    std::expected<StreamConfig, std::string> default_input_config() const override {
        if (!pa_sample_spec_valid(&source_.spec)) return std::unexpected(std::string("the input reports no valid sample format"));
        StreamConfig config;
        config.channels = source_.spec.channels;
        config.sample_rate = source_.spec.rate;
        config.format = format_of(source_.spec.format);
        return config;
    }

    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamConfig& config, DataCallback data,
                                                                                 ErrorCallback error) override {
        pa_sample_spec spec;
        spec.format = wire_format(config.format);
        spec.rate = config.sample_rate;
        spec.channels = static_cast<std::uint8_t>(config.channels);
        if (!pa_sample_spec_valid(&spec)) return std::unexpected(std::string("the stream configuration is not valid"));
        auto connection = Connection::open("Murel capture", "murel-capture");
        if (!connection) return std::unexpected(connection.error());
        auto stream = std::make_unique<PulseStream>(std::move(*connection), std::move(data), std::move(error),
                                                    pa_frame_size(&spec));
        if (auto connected = stream->connect(source_.id, spec); !connected) return std::unexpected(connected.error());
        return std::unique_ptr<InputStream>(std::move(stream));
    }

    std::optional<SystemLevel> endpoint_level() const override {
        // Read afresh: the snapshot may be older than the user's last change.
        std::lock_guard held(g_query_lock);
        auto connection = query_connection();
        if (!connection) return std::nullopt;
        auto source = source_by_id(**connection, source_.id);
        if (!source || !pa_cvolume_valid(&source->volume)) return std::nullopt;
        float level = static_cast<float>(pa_cvolume_max(&source->volume)) / static_cast<float>(PA_VOLUME_NORM);
        return SystemLevel{std::min(level, 1.0f), source->muted};
    }

private:
    SourceSnapshot source_;
};

class PulseHost final : public Host {
public:
    std::expected<std::vector<DevicePtr>, std::string> input_devices() override {
        std::lock_guard held(g_query_lock);
        auto connection = query_connection();
        if (!connection) return std::unexpected(connection.error());
        Connection& c = **connection;
        struct Result {
            pa_threaded_mainloop* loop;
            std::vector<DevicePtr> devices;
        } result{c.loop(), {}};
        LoopLock lock(c.loop());
        pa_operation* op = pa_context_get_source_info_list(
            c.context(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* r = static_cast<Result*>(userdata);
                if (eol == 0 && info) {
                    SourceSnapshot source = snapshot(info);
                    if (!is_monitor(source)) r->devices.push_back(std::make_shared<PulseDevice>(std::move(source)));
                } else {
                    pa_threaded_mainloop_signal(r->loop, 0);
                }
            },
            &result);
        if (!c.wait(op)) return std::unexpected(c.last_error());
        return std::move(result.devices);
    }

    DevicePtr default_input_device() override {
        std::lock_guard held(g_query_lock);
        auto connection = query_connection();
        if (!connection) return nullptr;
        Connection& c = **connection;
        struct Result {
            pa_threaded_mainloop* loop;
            std::string name;
        } result{c.loop(), {}};
        {
            LoopLock lock(c.loop());
            pa_operation* op = pa_context_get_server_info(
                c.context(),
                [](pa_context*, const pa_server_info* info, void* userdata) {
                    auto* r = static_cast<Result*>(userdata);
                    if (info && info->default_source_name) r->name = info->default_source_name;
                    pa_threaded_mainloop_signal(r->loop, 0);
                },
                &result);
            if (!c.wait(op) || result.name.empty()) return nullptr;
        }
        auto source = source_by_id(c, result.name);
        if (!source || is_monitor(*source)) return nullptr;
        return std::make_shared<PulseDevice>(std::move(*source));
    }

    std::expected<void, std::string> reachable() override {
        std::lock_guard held(g_query_lock);
        auto connection = query_connection();
        if (!connection) return std::unexpected(connection.error());
        return {};
    }
};

}  // namespace

namespace pulse {
void hold_reading(bool held) { g_hold_reading.store(held); }
}  // namespace pulse

Host& default_host() {
    static PulseHost host;
    return host;
}

}  // namespace murel::audio
