#pragma once
// An input endpoint's volume state, and the watch for device changes.
#include "audio/host.h"
#include "common/channel.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace murel::audio {

// The volume state of the first input named exactly `name`; none when no input has that name or the
// state cannot be read. Logs nothing.
std::optional<SystemLevel> system_level(const std::string& name);
std::optional<SystemLevel> system_level(Host& host, const std::string& name);

using DevicesCallback = std::function<void()>;

// Starts the detached thread "murel-audio-devices" and returns at once. After each burst of device
// notifications (250 ms without a further one) the callback runs once, on that thread.
void watch_devices(DevicesCallback callback);

struct DeviceEvent {};
inline constexpr std::chrono::milliseconds kDeviceQuiet{250};

// The watcher's loop: waits for an event, absorbs further events until `quiet` passes without one,
// then runs the callback; ends when every sender is gone.
void debounce_events(Receiver<DeviceEvent>& events, const DevicesCallback& callback,
                     std::chrono::milliseconds quiet = kDeviceQuiet);

}  // namespace murel::audio
