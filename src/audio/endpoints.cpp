/*
 * Reads one input's volume state through the Host, and turns device events into one callback per
 * burst; both platform watchers run debounce_events on their own thread.
 */
#include "audio/endpoints.h"

namespace murel::audio {

std::optional<SystemLevel> system_level(const std::string& name) { return system_level(default_host(), name); }

std::optional<SystemLevel> system_level(Host& host, const std::string& name) {
    auto devices = host.input_devices();
    if (!devices) return std::nullopt;
    for (const auto& device : *devices) {
        auto device_name = device->name();
        // The first exact name match answers, even when its level cannot be read.
        if (device_name && *device_name == name) return device->endpoint_level();
    }
    return std::nullopt;
}

void debounce_events(Receiver<DeviceEvent>& events, const DevicesCallback& callback, std::chrono::milliseconds quiet) {
    while (events.recv()) {
        while (true) {
            auto more = events.recv_timeout(quiet);
            if (more) continue;
            if (more.error() == RecvError::Timeout) break;
            // Every sender is gone: still report the burst that was seen.
            callback();
            return;
        }
        callback();
    }
}

}  // namespace murel::audio
