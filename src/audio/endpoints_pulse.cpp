// Device-change watch over PulseAudio: a subscription to source, sink and server events. A source
// "change" event fires on every volume or mute change (and on suspend and resume), so change events
// count only when what makes the device list differs: a source's name, description or active port,
// or the default source.
#include "audio/endpoints.h"
#include "audio/pulse.h"
#include "common/log.h"
#include "common/thread.h"

#include <map>
#include <optional>
#include <memory>
#include <thread>

namespace murel::audio {

namespace {

using pulse::Connection;
using pulse::LoopLock;

constexpr std::string_view kTarget = "murel_audio::endpoints";

struct SourceKey {
    std::string name, description, port;
    bool operator==(const SourceKey&) const = default;
};

// Lives on the connection's loop thread (every callback runs there).
struct Watch {
    Sender<DeviceEvent> events;
    pa_threaded_mainloop* loop = nullptr;
    std::map<std::uint32_t, SourceKey> sources;
    std::string default_source;
    bool ready = false;
    bool lost = false;

    void changed() { (void)events.send(DeviceEvent{}); }
};

SourceKey key_of(const pa_source_info* info) {
    return {info->name ? info->name : "", info->description ? info->description : "",
            info->active_port && info->active_port->name ? info->active_port->name : ""};
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* w = static_cast<Watch*>(userdata);
    if (eol != 0 || !info) {
        pa_threaded_mainloop_signal(w->loop, 0);
        return;
    }
    SourceKey key = key_of(info);
    auto found = w->sources.find(info->index);
    bool differs = found == w->sources.end() || !(found->second == key);
    w->sources[info->index] = std::move(key);
    if (w->ready && differs) w->changed();
}

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* w = static_cast<Watch*>(userdata);
    std::string name = info && info->default_source_name ? info->default_source_name : "";
    bool differs = name != w->default_source;
    w->default_source = std::move(name);
    if (w->ready && differs) w->changed();
    pa_threaded_mainloop_signal(w->loop, 0);
}

void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
    auto* w = static_cast<Watch*>(userdata);
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        // Adding or removing an output counts; its volume, mute or state does not.
        if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) w->changed();
        return;
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            w->sources.erase(index);
            w->changed();
        } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
            if (auto* op = pa_context_get_source_info_by_index(context, index, on_source_info, w)) pa_operation_unref(op);
            w->changed();
        } else if (auto* op = pa_context_get_source_info_by_index(context, index, on_source_info, w)) {
            pa_operation_unref(op);
        }
        return;
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        // The default sink changing alone does not count; the default source does.
        if (auto* op = pa_context_get_server_info(context, on_server_info, w)) pa_operation_unref(op);
    }
}

void on_context_state(pa_context* context, void* userdata) {
    auto* w = static_cast<Watch*>(userdata);
    if (w->ready && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && !w->lost) {
        w->lost = true;
        // The server went away: every device went with it. Closing the sender ends the watch loop.
        w->changed();
        w->events.reset();
    }
    pa_threaded_mainloop_signal(w->loop, 0);
}

// One connection with its subscription. Every libpulse callback reaches `watch` on the loop thread.
struct Subscription {
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Watch> watch;

    Subscription() = default;
    Subscription(Subscription&&) = default;
    ~Subscription() {
        if (!connection) return;
        {
            LoopLock lock(connection->loop());
            pa_context_set_subscribe_callback(connection->context(), nullptr, nullptr);
            pa_context_set_state_callback(connection->context(), nullptr, nullptr);
        }
        connection->stop();  // no callback can reach `watch` any more
    }
};

std::expected<Subscription, std::string> subscribe(Sender<DeviceEvent> sender) {
    auto connection = Connection::open("Murel device watch", "murel-pulse-watch");
    if (!connection) return std::unexpected(connection.error());
    Subscription sub;
    sub.connection = std::move(*connection);
    sub.watch = std::make_unique<Watch>();
    Connection& c = *sub.connection;
    Watch* watch = sub.watch.get();
    watch->events = std::move(sender);
    watch->loop = c.loop();
    LoopLock lock(c.loop());
    pa_context_set_state_callback(c.context(), on_context_state, watch);
    // What is there now, so later change events can be told apart from volume changes.
    bool ok = c.wait(pa_context_get_source_info_list(c.context(), on_source_info, watch)) &&
              c.wait(pa_context_get_server_info(c.context(), on_server_info, watch));
    pa_context_set_subscribe_callback(c.context(), on_event, watch);
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                    PA_SUBSCRIPTION_MASK_SERVER);
    ok = ok && c.wait(pa_context_subscribe(
                   c.context(), mask, [](pa_context*, int, void* loop) {
                       pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
                   },
                   c.loop()));
    if (!ok) return std::unexpected(c.last_error());
    watch->ready = true;
    return sub;
}

void device_watcher(DevicesCallback callback) {
    bool first = true;
    while (true) {
        auto [sender, events] = make_channel<DeviceEvent>();
        auto sub = subscribe(std::move(sender));
        if (!sub) {
            if (first) {
                log::warn(kTarget, "audio device changes cannot be watched: {}", sub.error());
                return;
            }
            // The sound server went away (a restart of the user's session sound service, say).
            std::this_thread::sleep_for(std::chrono::seconds(2));
            continue;
        }
        if (first) {
            log::debug(kTarget, "watching audio device changes");
        } else {
            log::info(kTarget, "the sound server is back; watching audio device changes again");
            callback();  // the devices may differ from before
        }
        first = false;
        debounce_events(events, callback);  // returns when the server goes away
        log::warn(kTarget, "the sound server went away; audio device changes are watched again once it is back");
    }
}

}  // namespace

void watch_devices(DevicesCallback callback) {
    try {
        std::thread watcher([callback = std::move(callback)]() mutable {
            set_current_thread_name("murel-audio-devices");
            device_watcher(std::move(callback));
        });
        watcher.detach();
    } catch (const std::system_error&) {
        // Device changes are then not watched.
    }
}

}  // namespace murel::audio
