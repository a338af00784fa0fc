#pragma once
// The shared application state: the one record that the commands, the tray, the worker threads and
// the user interface share. Built once at start-up and alive until the process ends; every part sits
// behind a lock of its own (the load generation is an atomic), and every access holds one lock at a
// time, for a copy or a replacement only, and releases it before it emits, writes a file, sends to
// another thread or takes another lock. A poisoned lock never stops the program: writers skip their
// update, readers use a fixed default, senders drop their message.
#include "app/controller/messages.h"
#include "app/controller/ui.h"
#include "app/store/settings.h"
#include "app/store/speed.h"
#include "common/locked.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murel::app::shell {

struct AppState {
    // Shared with the controller, which reads it when a dictation is asked for before the engine.
    StatusCell status = std::make_shared<Locked<Status>>(Status{StatusPreparing{"Starting", std::nullopt}});
    Locked<ModelInfo> model;
    Locked<Speed> speed;
    Locked<std::optional<GraphicsCard>> graphics_card;
    Locked<Settings> settings;
    Locked<std::string> backend;
    std::atomic<std::uint64_t> load_generation{0};
    Locked<std::optional<std::string>> last_text;
    Locked<std::optional<ControllerSender>> controller;
    // Why the log cannot be written or rotated, as a sentence for the status line; set at start-up
    // and never changed, so it needs no lock.
    const std::optional<std::string> log_problem;
    // The notice that this start found the settings file unusable, kept it and started with the
    // defaults (a sentence naming the copy), for the settings page; set at start-up and never
    // changed, so the user is told during this run only.
    const std::optional<std::string> settings_reset;
    // Set once the program is going to restart (its overlay's page failed): the key forwarder starts
    // no new dictation, so the one on screen is the last to be waited for.
    std::atomic<bool> restarting{false};
    // Set while a start right after a restart holds its pages and dictations (the hold the instance
    // it replaces handed it): the key forwarder starts no dictation, as while restarting.
    std::atomic<bool> held{false};

    AppState(Settings loaded, Speed speed_file, std::optional<std::string> log_notice = std::nullopt,
             std::optional<std::string> reset_notice = std::nullopt)
        : speed(std::move(speed_file)),
          settings(std::move(loaded)),
          log_problem(std::move(log_notice)),
          settings_reset(std::move(reset_notice)) {}
};

// Copies a part out; `fallback` when its lock is poisoned.
template <class T>
T read_part(Locked<T>& part, T fallback) {
    auto guard = part.lock();
    if (guard.poisoned()) return fallback;
    return *guard;
}

// Replaces a part; false (and nothing stored) when its lock is poisoned.
template <class T>
bool write_part(Locked<T>& part, T value) {
    auto guard = part.lock();
    if (guard.poisoned()) return false;
    *guard = std::move(value);
    return true;
}

// Hands the message to the controller through the stored sending end. Dropped without a word when
// the lock is poisoned, no sending end is stored yet or the controller has gone. True when sent.
bool send_to_controller(AppState& state, ControllerMessage message);

// The clipboard as `copy_last_text` uses it: success or the clipboard's own error text ("the
// clipboard is busy", "the clipboard could not be written: {}").
using SetClipboardText = std::function<std::expected<void, std::string>(const std::string&)>;

inline constexpr std::string_view NOTHING_DICTATED = "Nothing dictated yet";

// Puts the last dictated text on the clipboard: "Nothing dictated yet" when there is none (or its
// lock is poisoned), else the clipboard's result. The text stays for later copies.
std::expected<void, std::string> copy_last_text(AppState& state, const SetClipboardText& set_clipboard_text);

// True when the back-end text is at least 6 bytes long and begins with "Vulkan".
bool backend_is_vulkan(std::string_view backend);

}  // namespace murel::app::shell
