/*
 * Scriptable doubles for the audio host, its devices and their input streams, for unit tests. A
 * FakeHost lists the FakeDevices the test put in it, or fails with the scripted error. Each
 * FakeDevice answers from its public fields, and building a stream stores the callbacks in the
 * device's FakeStreamState and wraps that state in a FakeStream. Because the state is shared, the
 * test keeps it after the stream is destroyed: it can invoke the stored callbacks, check playing
 * and closed, and run the pending release function.
 */
#pragma once
// A stand-in for the system's audio service in unit tests: devices with scripted names,
// descriptions, configurations and failures, and streams whose callbacks the test drives.
#include "audio/host.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murel::audio::test {

// One state per device, reused by every stream that device builds: a second build overwrites the
// first stream's callbacks.
struct FakeStreamState {
    DataCallback data;
    ErrorCallback error;
    bool playing = false;
    bool closed = false;
    std::function<void()> on_close;  // runs in the stream's destructor, before the callbacks go
    std::move_only_function<void()> reached;  // the last release asked for, until the test reports it
    int releases = 0;
};

class FakeStream : public InputStream {
public:
    explicit FakeStream(std::shared_ptr<FakeStreamState> state) : state_(std::move(state)) {}
    // on_close runs while data and error are still set, so a hook can still use them. Clearing
    // them afterwards leaves the test holding empty callbacks once the stream is gone.
    ~FakeStream() override {
        if (state_->on_close) state_->on_close();
        state_->closed = true;
        state_->data = nullptr;
        state_->error = nullptr;
    }
    std::expected<void, std::string> play() override {
        if (play_error) return std::unexpected(*play_error);
        state_->playing = true;
        return {};
    }
    // Each call replaces the stored function, so only the latest release is kept, while releases
    // counts them all.
    void mark_release(std::move_only_function<void()> reached) override {
        ++state_->releases;
        state_->reached = std::move(reached);
    }
    // Copied from the device at build time, so the device's play_error must be set before
    // build_input_stream.
    std::optional<std::string> play_error;

private:
    std::shared_ptr<FakeStreamState> state_;
};

class FakeDevice : public Device {
public:
    std::expected<std::string, std::string> name_ = std::string("Device");
    std::expected<DeviceDescription, std::string> description_ = DeviceDescription{DeviceType::Microphone, InterfaceType::Usb};
    std::expected<StreamConfig, std::string> config_ = StreamConfig{1, 16000, SampleFormat::F32};
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;
    std::optional<SystemLevel> level;
    std::shared_ptr<FakeStreamState> stream = std::make_shared<FakeStreamState>();
    // Config of the last successful build; a build that hits build_error leaves it as it was.
    StreamConfig built_with{};

    std::expected<std::string, std::string> name() const override { return name_; }
    std::expected<DeviceDescription, std::string> description() const override { return description_; }
    std::expected<StreamConfig, std::string> default_input_config() const override { return config_; }
    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamConfig& config, DataCallback data,
                                                                                 ErrorCallback error) override {
        // Failing first means a failed build stores neither callback.
        if (build_error) return std::unexpected(*build_error);
        built_with = config;
        stream->data = std::move(data);
        stream->error = std::move(error);
        auto s = std::make_unique<FakeStream>(stream);
        s->play_error = play_error;
        return std::unique_ptr<InputStream>(std::move(s));
    }
    std::optional<SystemLevel> endpoint_level() const override { return level; }
};

// For example, fake_device("Headset") gives a USB microphone named "Headset" with the default
// 1-channel, 16000 Hz, F32 config.
inline std::shared_ptr<FakeDevice> fake_device(std::string name, DeviceType type = DeviceType::Microphone,
                                               InterfaceType iface = InterfaceType::Usb) {
    auto d = std::make_shared<FakeDevice>();
    d->name_ = std::move(name);
    d->description_ = DeviceDescription{type, iface};
    return d;
}

class FakeHost : public Host {
public:
    std::vector<std::shared_ptr<FakeDevice>> devices;
    std::shared_ptr<FakeDevice> default_device;
    std::optional<std::string> list_error;
    std::optional<std::string> unreachable;  // why the service cannot be reached, when it cannot

    std::expected<std::vector<DevicePtr>, std::string> input_devices() override {
        if (list_error) return std::unexpected(*list_error);
        // Converts each entry to DevicePtr, so the test can still change a device's fields after
        // listing.
        return std::vector<DevicePtr>(devices.begin(), devices.end());
    }
    // Returned as set: it may be null and need not be in devices.
    DevicePtr default_input_device() override { return default_device; }
    std::expected<void, std::string> reachable() override {
        if (unreachable) return std::unexpected(*unreachable);
        return {};
    }
};

}  // namespace murel::audio::test
