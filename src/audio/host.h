#pragma once
// The audio device layer: the few calls the audio input makes of the operating system's audio
// service (enumerate inputs, the default input, a device's name, description and default input
// configuration, build and start an input stream, read an endpoint's volume). One implementation
// per API: PulseAudio on Linux (host_pulse.cpp), WASAPI/Core Audio on Windows (host_wasapi.cpp).
// This header stays free of third-party includes so Windows files can include it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murel::audio {

// A device's native sample format, named as log lines and error texts show it.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

std::string_view format_name(SampleFormat format);
// True for the formats the conversion pipeline reads: I8, I16, I32, U8, U16, F32, F64.
bool format_accepted(SampleFormat format);
// Bytes per sample as delivered in a block (0 for refused formats).
std::size_t format_bytes(SampleFormat format);

// What a device's endpoint form factor says it is.
enum class DeviceType { Unknown, Microphone, Headset, Handset, Speaker, Headphones, Other };
// How the device is attached.
enum class InterfaceType { Unknown, BuiltIn, Usb, Bluetooth, Network, Hdmi, LineLevel, Spdif, DisplayPort, Virtual };

struct DeviceDescription {
    DeviceType device_type = DeviceType::Unknown;
    InterfaceType interface_type = InterfaceType::Unknown;
};

struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// An input's volume state as the system keeps it.
struct SystemLevel {
    float level = 0.0f;  // master volume scalar, 0.0 to 1.0
    bool muted = false;
};

enum class StreamErrorKind {
    BufferOverrun,       // an underrun or overrun: the device delivered late
    RealTimeDenied,      // the capture thread did not get real-time scheduling
    DeviceNotAvailable,  // the device went away
    StreamInvalidated,   // the stream can no longer be used
    BackendSpecific,     // anything else the backend reports
};

struct StreamError {
    StreamErrorKind kind = StreamErrorKind::BackendSpecific;
    std::string description;  // may be empty
    // The description when there is one, otherwise a fixed sentence for the kind.
    std::string display() const;
};

// Interleaved whole samples of the stream's format, as raw bytes.
using DataCallback = std::move_only_function<void(std::span<const std::byte>)>;
using ErrorCallback = std::move_only_function<void(StreamError)>;

// A running (or built) capture stream. Destroying it stops the capture thread and waits for it to
// end: no callback runs once the destructor has returned, and both callbacks are dropped.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual std::expected<void, std::string> play() = 0;
    // Asks for everything the device has recorded up to this moment (the release of the dictation
    // key): `reached` runs once the data callback has been handed all of it and nothing recorded
    // later, on the capture thread (or at once when nothing is outstanding). A capture thread or a
    // sound server that lags behind still hands over the audio it holds. A later call replaces an
    // earlier one that has not been reached yet; a stream that fails or ends may never call it.
    virtual void mark_release(std::move_only_function<void()> reached) { reached(); }
};

class Device {
public:
    virtual ~Device() = default;
    virtual std::expected<std::string, std::string> name() const = 0;
    virtual std::expected<DeviceDescription, std::string> description() const = 0;
    virtual std::expected<StreamConfig, std::string> default_input_config() const = 0;
    // Builds the stream with the given configuration and the backend's default buffer size.
    virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
        const StreamConfig& config, DataCallback data, ErrorCallback error) = 0;
    // The endpoint's volume and mute state; none when it cannot be read.
    virtual std::optional<SystemLevel> endpoint_level() const = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
public:
    virtual ~Host() = default;
    // Input-capable devices in the backend's order.
    virtual std::expected<std::vector<DevicePtr>, std::string> input_devices() = 0;
    // The system's default input; null when there is none.
    virtual DevicePtr default_input_device() = 0;
    // Whether the audio service answers at all; its error says why not. Asked when no input was
    // found, to tell an unreachable service from a machine without microphones.
    virtual std::expected<void, std::string> reachable() { return {}; }
};

// The host of this platform.
Host& default_host();

}  // namespace murel::audio
