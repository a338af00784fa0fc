#pragma once
// The controller's messages and channels, the hand-over of a stopped dictation to the finisher, and
// the start records of the two threads the shell's set-up step starts (`murel-controller`,
// `murel-finisher`).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "app/controller/ui.h"
#include "app/store/settings.h"
#include "common/channel.h"
#include "common/locked.h"
#include "common/thread.h"
#include "core/dictation/clock.h"
#include "core/dictation/session.h"
#include "whisper/recognizer.h"

namespace murel::app {

// The window that had the focus when a dictation started: an HWND on Windows, an X11 window id on
// Linux; 0 when there was none.
using WindowHandle = std::uint64_t;

// The message of the controller channel, in this order of variants.
struct ControllerMessage {
    struct Hotkey {
        std::uint8_t key = 0;  // a key message byte: 0 start-hold, 1 start-tap, 2 latch, 3 finish, 4 drop, 5 cancel
        // When the key event happened, if known: a press is measured from its start's time to its
        // finish's, so a late turn of the controller cannot make it longer than it was.
        std::optional<core::Instant> at;
    };
    struct Try {
        bool start = false;
    };
    struct DevicesChanged {};
    struct Settings {
        app::Settings settings;
    };
    struct Recognizer {
        whisper::RecognizerPtr recognizer;  // may be empty
    };
    struct Quit {};

    using Value = std::variant<Hotkey, Try, DevicesChanged, Settings, Recognizer, Quit>;
    Value value;

    ControllerMessage(Hotkey m) : value(m) {}
    ControllerMessage(Try m) : value(m) {}
    ControllerMessage(DevicesChanged m) : value(m) {}
    ControllerMessage(Settings m) : value(std::move(m)) {}
    ControllerMessage(Recognizer m) : value(std::move(m)) {}
    ControllerMessage(Quit m) : value(m) {}
};

using ControllerSender = Sender<ControllerMessage>;
using ControllerReceiver = Receiver<ControllerMessage>;

// The model status cell shared by the shell's state and the controller.
using StatusCell = std::shared_ptr<Locked<Status>>;

// One stopped dictation on its way to the finisher.
struct FinishJob {
    core::DictationSession session;
    core::Instant stopped_at;
    SharedFlag cancel;  // listed in PendingFinishes too
    WindowHandle target = 0;
    InsertMethod insert_method = InsertMethod::Paste;
    // The stop was the key's release (or the try-it stop), not the input's end, a full buffer or a
    // silence: only then is the time after a release logged.
    bool released = true;
    // The controller ended the dictation with a message of its own, still on screen: the finisher
    // leaves it there (no progress, no "No speech detected") and only puts in what was recognised.
    bool message_shown = false;
};

using FinisherSender = Sender<FinishJob>;
using FinisherReceiver = Receiver<FinishJob>;

// The cancel flags of the jobs queued in or run by the finisher.
using PendingFinishes = std::shared_ptr<Locked<std::vector<SharedFlag>>>;
inline PendingFinishes make_pending_finishes() { return std::make_shared<Locked<std::vector<SharedFlag>>>(); }

}  // namespace murel::app
