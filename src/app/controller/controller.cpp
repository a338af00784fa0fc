// The controller loop, the start of a dictation, and the hand-over to the finisher.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "app/controller/controller.h"
#include "app/system/system.h"
#include "audio/endpoints.h"
#include "audio/wav.h"
#include "common/log.h"
#include "common/timeline.h"
#include "core/dictation/config.h"

namespace murel::app {

namespace {

constexpr std::string_view LOG = "murel::controller";

core::Instant now_of(const Controller& c) { return c.services.clock->now(); }

void release_key(Controller& c) {
    if (c.services.release_key_machine) c.services.release_key_machine();
}

// Takes what the input has sent, and notes when it last sent anything.
audio::SampleList take_samples(Controller& c, core::Instant now) {
    audio::SampleList samples = audio::drain(*c.capture);
    if (!samples.empty()) {
        c.input_heard_at = now;
        c.input_heard = true;
    }
    return samples;
}

// A newly opened input becomes the controller's; it has not sent anything yet.
void keep_input(Controller& c, audio::Capture capture) {
    c.capture.reset();
    c.capture.emplace(std::move(capture));
    c.input_heard_at = now_of(c);
    c.input_heard = false;
}

// True when the open input has sent no samples at all for the stall limit (since it was opened:
// the start limit).
bool input_stalled(const Controller& c, core::Instant now) {
    return now - c.input_heard_at >= (c.input_heard ? INPUT_STALL_LIMIT : INPUT_START_LIMIT);
}

long long milliseconds_since(core::Instant then, core::Instant now) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

// What the user is told when no input could be opened: the sound server is out of reach, no
// microphone exists, or this one cannot be opened.
OverlayMessage open_failed_message(const Controller& c, const audio::AudioError& error) {
    if (error.kind == audio::AudioError::Kind::NoSoundServer)
        return OverlayMessage{std::string(NO_SOUND_SERVER_MESSAGE), ResultIcon::Warning, true};
    const bool none = error.display().find("no microphone") != std::string::npos;
    return OverlayMessage{none ? std::string("No microphone found. Connect one and try again")
                               : std::string(c.services.advice.cannot_open),
                          ResultIcon::Warning, true};
}

// Marks the stop: the instant, and the session's release mark. While the input is alive and the
// buffer has room, the mark waits for the audio the input recorded up to now (`settle_release`), so
// the last word still on its way from a busy sound server is kept and counted before the release.
void stop_recording(Controller& c, DictationSlot& slot, core::Instant now, std::optional<std::uint64_t> pressed = std::nullopt) {
    slot.stopped_at = now;
    if (!c.capture) {
        slot.session.should_stop(pressed);
        return;
    }
    if (c.capture && c.capture->is_alive() && slot.session.sample_count() < slot.session.capacity()) {
        c.capture->mark_release();
        slot.release_pending = DictationSlot::PendingRelease{pressed, now};
        return;
    }
    slot.session.should_stop(pressed);
}

// Sets the release mark of a stop that waits for the input: once every sample recorded before the
// release has been drained, at the position where they end; without them after the sound server's
// answer limit (5 s), or at once when the input died or the buffer is full, where the samples are.
void settle_release(Controller& c, core::Instant now) {
    DictationSlot& slot = *c.slot;
    if (!slot.release_pending) return;
    const DictationSlot::PendingRelease pending = *slot.release_pending;
    const std::optional<std::uint64_t> past = c.capture ? c.capture->past_release() : std::nullopt;
    if (!past) {
        const bool dead = !c.capture || !c.capture->is_alive();
        const bool full = slot.session.sample_count() >= slot.session.capacity();
        const bool late = now - pending.asked_at >= audio::answer_limit();
        if (!dead && !full && !late) return;
        if (late && !dead && !full)
            log::warn(LOG, "the microphone's audio up to the release did not arrive within {} s",
                      audio::answer_limit().count());
    }
    slot.release_pending.reset();
    const std::uint64_t count = slot.session.sample_count();
    std::uint64_t position = count - std::min<std::uint64_t>(past.value_or(0), count);
    if (pending.pressed) position = std::min(position, *pending.pressed);
    slot.session.should_stop(position);
}

// The key's finish (also the try-it finish): only a recording not yet told to stop. With the times
// of both key events, the press is as long as they say.
void finish_recording(Controller& c, std::optional<core::Instant> at = std::nullopt) {
    if (!c.slot || c.slot->stopped_at) return;
    std::optional<std::uint64_t> pressed;
    if (at && c.slot->pressed_at) {
        const double seconds = std::chrono::duration<double>(*at - *c.slot->pressed_at).count();
        pressed = core::seconds_to_samples(seconds);
    }
    stop_recording(c, *c.slot, now_of(c), pressed);
    c.slot->stopped_by_key = true;
    c.ui.show(OverlayFinishing{0.0f});
}

bool pending_empty(Controller& c) {
    auto guard = c.pending_finishes->lock();
    if (guard.poisoned()) return true;  // a poisoned list: Esc without a slot is ignored
    return guard->empty();
}

// A device or microphone change: closes the idle input at once; during a dictation the input is
// marked so that the next start opens it afresh.
void input_changed(Controller& c, bool& turn_ends) {
    if (!c.slot) {
        c.capture.reset();
        c.capture_stale = false;
        turn_ends = true;
    } else {
        c.idle_close_at = now_of(c);
        c.capture_stale = true;
    }
}

void handle_key(Controller& c, std::uint8_t key, std::optional<core::Instant> at) {
    switch (key) {
        case KEY_START_HOLD:
        case KEY_START_TAP: {
            const bool fresh = !c.slot;
            start_dictation(c, key == KEY_START_TAP);
            if (fresh && c.slot) c.slot->pressed_at = at;
            break;
        }
        case KEY_LATCH:
            if (c.slot) c.slot->latched = true;
            break;
        case KEY_FINISH: finish_recording(c, at); break;
        case KEY_DROP:
            if (c.slot) {
                DictationSlot slot = std::move(*c.slot);
                c.slot.reset();
                slot.session.shared()->cancelled.store(true);
                { core::DictationSession dropped = std::move(slot.session); }
                c.ui.show(OverlayHidden{});
                log::info(LOG, "dictation dropped: the hotkey was used in a shortcut");
            }
            break;
        case KEY_CANCEL:
            if (!c.slot && pending_empty(c)) break;
            log::info(LOG, "dictation cancelled (Esc)");
            cancel_all(c);
            flash(c.ui, OverlayMessage{"Cancelled", ResultIcon::Cancelled, false}, CANCELLED_DURATION, c.services.clock);
            break;
        default: break;  // not a key message
    }
}

// Handles one message; true when the turn ends with it.
bool handle_message(Controller& c, ControllerMessage message) {
    bool turn_ends = false;
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ControllerMessage::Hotkey>) {
                handle_key(c, m.key, m.at);
            } else if constexpr (std::is_same_v<M, ControllerMessage::Try>) {
                log::debug(LOG, "try it: {} asked{}", m.start ? "start" : "stop",
                           c.slot ? " during a dictation" : "");
                if (m.start) {
                    // The key machine is latched only when this message started the dictation: a
                    // refused start, or one during a dictation still in its tail, leaves it as it
                    // was, so the next press starts a dictation and the next Esc is not swallowed.
                    const bool busy = c.slot.has_value();
                    start_dictation(c, true);
                    if (!busy && c.slot && c.services.latch_key_machine) c.services.latch_key_machine();
                } else {
                    finish_recording(c);
                    release_key(c);
                }
            } else if constexpr (std::is_same_v<M, ControllerMessage::DevicesChanged>) {
                input_changed(c, turn_ends);
            } else if constexpr (std::is_same_v<M, ControllerMessage::Settings>) {
                if (m.settings.microphone != c.settings.microphone) {
                    bool ignored = false;
                    input_changed(c, ignored);
                }
                c.settings = std::move(m.settings);
            } else if constexpr (std::is_same_v<M, ControllerMessage::Recognizer>) {
                c.recognizer = std::move(m.recognizer);
            } else if constexpr (std::is_same_v<M, ControllerMessage::Quit>) {
                cancel_all(c);
                c.messages.close();
                c.slot.reset();
                c.capture.reset();
                c.recognizer.reset();
                c.quit = true;
                turn_ends = true;
            }
        },
        message.value);
    return turn_ends;
}

void sample_step(Controller& c, core::Instant now) {
    DictationSlot& slot = *c.slot;
    audio::SampleList samples = take_samples(c, now);
    if (samples.empty()) return;
    for (float x : samples) {
        if (!std::isnan(x)) slot.peak = std::max(slot.peak, std::fabs(x));
    }
    slot.session.feed(samples);
    if (slot.stopped_at) return;
    slot.pending_samples.insert(slot.pending_samples.end(), samples.begin(), samples.end());
    std::size_t used = 0;
    while (slot.pending_samples.size() - used >= LEVEL_BLOCK) {
        const float level = block_level(std::span<const float>(slot.pending_samples).subspan(used, LEVEL_BLOCK));
        used += LEVEL_BLOCK;
        slot.steps.push_back(level);
        const float t = slot.floor;
        const float rate = t > level ? FLOOR_FALL_RATE : (level < t + FLOOR_NEAR_BAND ? FLOOR_NEAR_RATE : FLOOR_FAR_RATE);
        slot.floor = t + (level - t) * rate;
        if (level > slot.floor + VOICE_MARGIN) slot.last_voice_at = now;
    }
    slot.pending_samples.erase(slot.pending_samples.begin(), slot.pending_samples.begin() + static_cast<std::ptrdiff_t>(used));
}

// Ends the recording that has no input left to record from, with a message shown at once (the key
// may still be down): what was recorded goes to the finisher, which puts in any text it holds and
// leaves the message on screen. The next start opens the input afresh.
void end_without_input(Controller& c, DictationSlot& slot, core::Instant now, OverlayMessage message) {
    c.capture.reset();
    stop_recording(c, slot, now);
    slot.message_shown = true;
    flash(c.ui, std::move(message), OPEN_FAILED_DURATION, c.services.clock);
    release_key(c);
}

// An input that sends nothing at all while recording (its stream alive, but fed by nobody): it is
// dropped and opened again at once, and the recording goes on from the new one. Should that one send
// nothing either, or not open, the dictation ends with the microphone's message.
void reopen_stalled_input(Controller& c, DictationSlot& slot, core::Instant now) {
    const std::string name = c.capture->name;
    const long long quiet = milliseconds_since(c.input_heard_at, now);
    if (slot.reopened) {
        log::warn(LOG, "microphone sent no audio for {} ms again: {}; the dictation ends", quiet, name);
        end_without_input(c, slot, now,
                          OverlayMessage{std::string(c.services.advice.cannot_open), ResultIcon::Warning, true});
        return;
    }
    log::warn(LOG, "microphone sent no audio for {} ms: {}; opening it again", quiet, name);
    slot.reopened = true;
    c.capture.reset();
    auto opened = c.services.open_microphone(c.settings.microphone);
    if (!opened) {
        log::warn(LOG, "microphone: {}", opened.error().display());
        end_without_input(c, slot, now_of(c), open_failed_message(c, opened.error()));
        return;
    }
    keep_input(c, std::move(*opened));
    log::info(LOG, "recording again from {}", c.capture->name);
}

void stop_rules(Controller& c, core::Instant now) {
    DictationSlot& slot = *c.slot;
    if (c.capture->is_alive() && !slot.stopped_at && input_stalled(c, now)) {
        reopen_stalled_input(c, slot, now);
        if (!c.capture) return;
    }
    if (!c.capture->is_alive() && !slot.stopped_at) {
        // The input is gone (a sound server that ended, a device pulled out): no more audio can
        // come, so the recording ends now, without a tail, and what was said goes to the finisher,
        // which shows its progress and puts the text in as after any stop. No message: the
        // microphone was open, and at this point nobody knows yet whether any text will go in.
        log::warn(LOG, "microphone stopped during a dictation");
        slot.session.feed(take_samples(c, now));
        stop_recording(c, slot, now);
        release_key(c);
    }
    if (slot.session.sample_count() >= slot.session.capacity() && !slot.stopped_at) {
        stop_recording(c, slot, now);
        c.ui.show(OverlayFinishing{0.0f});
        release_key(c);
    }
    if (slot.latched && !slot.stopped_at) {
        const bool heard = slot.last_voice_at.has_value();
        const bool silent_long = heard ? now - *slot.last_voice_at >= SILENCE_AFTER_VOICE
                                       : now - slot.started_at >= SILENCE_WITHOUT_VOICE;
        if (silent_long) {
            log::info(LOG, "listening stopped after a silence ({} speech heard)", heard ? "some" : "no");
            stop_recording(c, slot, now);
            c.ui.show(OverlayFinishing{0.0f});
            release_key(c);
        }
    }
    if (slot.peak == 0.0f && !slot.silence_warned && now - slot.started_at > SILENT_MICROPHONE_AFTER) {
        slot.silence_warned = true;
        log::warn(LOG, "microphone silent: {}", c.capture->name);
    }
}

void hand_over(Controller& c, core::Instant now) {
    DictationSlot slot = std::move(*c.slot);
    c.slot.reset();
    SharedFlag cancel = make_flag(false);
    {
        auto guard = c.pending_finishes->lock();
        if (!guard.poisoned()) guard->push_back(cancel);
    }
    FinishJob job{std::move(slot.session), *slot.stopped_at, cancel, slot.target, c.settings.insert_method,
                  slot.stopped_by_key, slot.message_shown};
    if (auto sent = c.finisher.send(std::move(job)); !sent) {
        // The job comes back and is dropped, which cancels its session.
        log::error(LOG, "finisher thread is gone");
    }
    c.idle_close_at = now + IDLE_CLOSE_AFTER;
}

void overlay_refresh(Controller& c, core::Instant now) {
    DictationSlot& slot = *c.slot;
    if (slot.steps.empty() || now - c.last_overlay_at < OVERLAY_INTERVAL) return;
    c.last_overlay_at = now;
    std::vector<float> steps = std::move(slot.steps);
    slot.steps.clear();
    c.ui.show(recording_overlay(c.settings, slot.latched, slot.note, std::move(steps)));
}

}  // namespace

Controller::Controller(ControllerStart start, ControllerServices services_in)
    : settings(std::move(start.settings)), status(std::move(start.status)), ui(std::move(start.ui)),
      pending_finishes(std::move(start.pending_finishes)), finisher(std::move(start.finisher)),
      messages(std::move(start.messages)), services(std::move(services_in)) {
    if (!services.clock) services.clock = core::steady_clock();
    if (!pending_finishes) pending_finishes = make_pending_finishes();
    if (!status) status = std::make_shared<Locked<Status>>(StatusPreparing{"Starting", std::nullopt});
    idle_close_at = services.clock->now();
    last_overlay_at = idle_close_at;
}

void cancel_all(Controller& c) {
    if (c.slot) {
        DictationSlot slot = std::move(*c.slot);
        c.slot.reset();
        slot.session.shared()->cancelled.store(true);
    }
    auto guard = c.pending_finishes->lock();
    if (guard.poisoned()) return;
    for (const SharedFlag& flag : *guard) flag->store(true);
}

void start_dictation(Controller& c, bool latched) {
    if (c.slot) return;
    timeline::mark("dictation start");
    log::debug(LOG, "dictation start ({})", latched ? "latched" : "held");
    if (!c.recognizer) {
        log::debug(LOG, "dictation refused: no speech engine yet");
        Status status;
        {
            auto guard = c.status->lock();  // a poisoned lock is read all the same
            status = *guard;
        }
        flash(c.ui, no_engine_message(status), NO_ENGINE_DURATION, c.services.clock);
        release_key(c);
        return;
    }
    whisper::RecognizerPtr recognizer = c.recognizer;

    // The press is answered at once, before the sound server is asked anything: opening an input
    // or asking about it can take up to the server's answer limit (a server without its session
    // manager starts no recording). A refusal below replaces this with its message.
    c.last_overlay_at = now_of(c);
    timeline::mark("recording overlay");
    c.ui.show(recording_overlay(c.settings, latched, std::nullopt, {}));

    if (c.capture && (!c.capture->is_alive() || c.capture_stale)) c.capture.reset();
    c.capture_stale = false;

    const std::optional<std::string> test_audio =
        c.services.environment ? c.services.environment("MUREL_TEST_AUDIO") : std::nullopt;
    if (test_audio) {
        auto opened = c.services.open_test_audio(*test_audio);
        if (opened) {
            keep_input(c, std::move(*opened));
        } else {
            log::error(LOG, "MUREL_TEST_AUDIO: {}", opened.error().display());
        }
    }
    // A kept input that has sent nothing for the stall limit is dropped: a fresh one is opened.
    if (c.capture) {
        const core::Instant now = now_of(c);
        (void)take_samples(c, now);
        if (input_stalled(c, now)) {
            log::info(LOG, "microphone sent no audio for {} ms: {}; opening it again",
                      milliseconds_since(c.input_heard_at, now), c.capture->name);
            c.capture.reset();
        }
    }
    if (!c.capture) {
        auto opened = c.services.open_microphone(c.settings.microphone);
        if (!opened) {
            log::warn(LOG, "microphone: {}", opened.error().display());
            flash(c.ui, open_failed_message(c, opened.error()), OPEN_FAILED_DURATION, c.services.clock);
            release_key(c);
            return;
        }
        keep_input(c, std::move(*opened));
    }

    (void)take_samples(c, now_of(c));
    timeline::mark("microphone ready");

    if (!test_audio) {
        std::optional<std::string> blocked;
        if (c.services.microphone_blocked && c.services.microphone_blocked()) {
            blocked = std::string(c.services.advice.denied);
        } else if (c.services.system_level) {
            if (auto level = c.services.system_level(c.capture->name)) {
                if (level->muted) blocked = std::string(c.services.advice.muted);
                else if (level->level < 0.01f) blocked = std::string(c.services.advice.level_zero);
            }
        }
        if (blocked) {
            log::warn(LOG, "microphone blocked: {} ({})", c.capture->name, *blocked);
            flash(c.ui, OverlayMessage{*blocked, ResultIcon::Warning, true}, BLOCKED_DURATION, c.services.clock);
            release_key(c);
            return;
        }
    }

    std::optional<std::string> note;
    if (!c.settings.microphone && !test_audio && c.services.preferred_device) {
        if (auto preferred = c.services.preferred_device(); preferred && preferred->no_microphone) {
            note = fmt::format("No microphone found \u00b7 listening to {}", audio::display_name(preferred->device.name));
        }
    }

    core::SessionOptions options{c.services.clock, c.services.start_thread};
    core::DictationConfig config = core::dictation_config(c.settings.languages);
    if (c.services.min_recognition_wait) config.min_recognition_wait = *c.services.min_recognition_wait;
    core::DictationSession session = core::start_session(std::move(recognizer), std::move(config), std::move(options));

    const core::Instant now = now_of(c);
    DictationSlot slot{std::move(session), {}, {}, std::move(note), now, std::nullopt, std::nullopt,
                       c.services.foreground_window ? c.services.foreground_window() : 0,
                       0.0f, START_FLOOR, latched, false, std::nullopt, std::nullopt};
    c.slot.emplace(std::move(slot));
    // The note, known only now, goes up at once.
    if (c.slot->note) {
        c.last_overlay_at = now;
        c.ui.show(recording_overlay(c.settings, latched, c.slot->note, {}));
    }
    log::debug(LOG, "recording from {}", c.capture->name);
}

void controller_turn(Controller& c, std::optional<ControllerMessage> message) {
    if (message && handle_message(c, std::move(*message))) return;
    if (!c.capture) return;
    const core::Instant now = now_of(c);
    if (!c.slot) {
        (void)take_samples(c, now);
        // A kept input that sends nothing would swallow the next dictation: it goes now, and the
        // next start opens a fresh one.
        if (input_stalled(c, now)) {
            log::info(LOG, "microphone closed: it sent no audio for {} ms", milliseconds_since(c.input_heard_at, now));
            c.capture.reset();
            c.capture_stale = false;
            return;
        }
        if (now > c.idle_close_at) {
            c.capture.reset();
            c.capture_stale = false;
            log::info(LOG, "microphone closed after idle");
        }
        return;
    }
    sample_step(c, now);
    stop_rules(c, now);
    settle_release(c, now);
    if (c.slot->stopped_at) {
        // A dead input sends no more audio: no tail to wait for once the release is marked.
        const bool input_dead = !c.capture || (!c.capture->is_alive() && !c.slot->release_pending);
        if (c.slot->session.stop_due() || input_dead) hand_over(c, now);
    } else {
        overlay_refresh(c, now);
    }
}

bool controller_step(Controller& c) {
    if (c.quit) return false;
    if (!c.slot && !c.capture) {
        // No dictation and no open input: a turn without a message would do nothing at all, so the
        // idle controller sleeps until one comes instead of waking every 250 ms.
        auto got = c.messages.recv();
        controller_turn(c, got ? std::move(*got) : ControllerMessage(ControllerMessage::Quit{}));
        return !c.quit;
    }
    const auto wait = c.slot ? std::chrono::milliseconds(RECORDING_WAIT) : std::chrono::milliseconds(IDLE_WAIT);
    auto got = c.messages.recv_timeout(wait);
    if (got) {
        controller_turn(c, std::move(*got));
    } else if (got.error() == RecvError::Disconnected) {
        controller_turn(c, ControllerMessage(ControllerMessage::Quit{}));
    } else {
        controller_turn(c, std::nullopt);
    }
    return !c.quit;
}

void controller_loop(ControllerStart start) { controller_loop(std::move(start), default_controller_services()); }

void controller_loop(ControllerStart start, ControllerServices services) {
    Controller controller(std::move(start), std::move(services));
    while (controller_step(controller)) {
    }
}

}  // namespace murel::app
