// The finisher: one stopped dictation at a time becomes inserted text, a message or nothing.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/controller/controller.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/utf.h"

namespace murel::app {

namespace {

constexpr std::string_view FINISHER_LOG = "murel::controller";

double seconds_between(core::Instant from, core::Instant to) {
    const double s = std::chrono::duration<double>(to - from).count();
    return s > 0.0 ? s : 0.0;
}

std::string_view trim_white(std::string_view text) {
    constexpr std::string_view white = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(white);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(white);
    return text.substr(first, last - first + 1);
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// The progress display of one job; stops when the job is done or cancelled.
struct Progress {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
};

// Shows the progress every 40 ms until the job is done or cancelled.
void finishing_progress(const std::shared_ptr<Progress>& progress, const SharedFlag& cancel, const UiHandle& ui,
                        const std::shared_ptr<std::atomic<float>>& value) {
    std::unique_lock lock(progress->mutex);
    while (!progress->done && !cancel->load()) {
        lock.unlock();
        ui.show(OverlayFinishing{value ? value->load() : 0.0f});
        lock.lock();
        progress->wake.wait_for(lock, FINISH_PROGRESS_INTERVAL, [&] { return progress->done; });
    }
}

}  // namespace

void finish_job(const UiHandle& ui, const PendingFinishes& pending, const FinisherServices& services, FinishJob job) {
    const core::ClockPtr clock = services.clock ? services.clock : core::steady_clock();
    const core::Instant t0 = clock->now();

    // A job cancelled before it began (Esc or quit while it waited behind another) recognises
    // nothing; one cancelled while it runs is stopped by its progress thread, which watches the
    // flag: the dictation's own flag then stops its recognition in the engine at the next step,
    // so the next dictation does not wait behind it.
    const core::SharedState dictation = job.session.shared();
    if (job.cancel->load() && dictation) dictation->cancelled.store(true);
    auto progress = std::make_shared<Progress>();
    // A job whose dictation ended with the controller's message shows no progress over it.
    const bool message_shown = job.message_shown;
    std::thread progress_thread = spawn_named("", [progress, cancel = job.cancel, ui, value = job.session.progress_cell(),
                                                   dictation, message_shown] {
        try {
            if (message_shown) {
                std::unique_lock lock(progress->mutex);
                while (!progress->done && !cancel->load())
                    progress->wake.wait_for(lock, FINISH_PROGRESS_INTERVAL, [&] { return progress->done; });
            } else {
                finishing_progress(progress, cancel, ui, value);
            }
        } catch (...) {
        }
        if (cancel->load() && dictation) dictation->cancelled.store(true);
    });

    core::FinishResult result = core::finish(std::move(job.session));

    {
        std::lock_guard lock(progress->mutex);
        progress->done = true;
    }
    progress->wake.notify_all();
    if (progress_thread.joinable()) progress_thread.join();

    if (pending) {
        auto guard = pending->lock();
        if (!guard.poisoned()) std::erase(*guard, job.cancel);
    }

    if (job.cancel->load()) return;

    auto insert = [&](const std::string& text) {
        if (services.insert_text) services.insert_text(ui, text, job.insert_method, job.target);
    };

    if (!result) {
        const core::DictationError& error = result.error();
        using Kind = core::DictationError::Kind;
        switch (error.kind) {
            case Kind::Cancelled:
                if (!message_shown) ui.show(OverlayHidden{});
                return;
            case Kind::TooShort:
                log::info(FINISHER_LOG, "press of {:.2f} s ignored", error.seconds);
                if (!message_shown) ui.show(OverlayHidden{});
                return;
            case Kind::TimedOut:
            case Kind::EngineFailure:
            case Kind::NotRecognized: {
                const std::string text = error.display();
                log::error(FINISHER_LOG, "dictation failed: {}", text);
                flash(ui, OverlayMessage{text, ResultIcon::Warning, true}, FAILED_DURATION, clock);
                if (error.kind == Kind::NotRecognized) return;
                const std::string_view partial = trim_white(error.partial);
                if (partial.empty()) return;
                const std::string t = with_trailing_space(partial);
                ui.ui().set_last(t);
                insert(t);
                return;
            }
        }
        return;
    }

    const core::FinishOutput& output = *result;
    if (output.empty || trim_white(output.text).empty()) {
        log::info(FINISHER_LOG, "no speech heard ({:.2f} s)", seconds_between(t0, clock->now()));
        if (!message_shown)
            flash(ui, OverlayMessage{"No speech detected", ResultIcon::NoSpeech, false}, NO_SPEECH_DURATION, clock);
        return;
    }
    const std::string t = with_trailing_space(output.text);
    const core::Instant ready = clock->now();
    if (job.released)
        log::info(FINISHER_LOG, "recognized {} chars in {:.2f} s after the stop ({:.2f} s after the key's release)",
                  count_chars(t), seconds_between(t0, ready), seconds_between(job.stopped_at, ready));
    else
        log::info(FINISHER_LOG, "recognized {} chars in {:.2f} s after the stop", count_chars(t), seconds_between(t0, ready));
    ui.ui().set_last(t);
    const double seconds = seconds_between(t0, clock->now());
    if (!message_shown) ui.show(OverlayHidden{});
    insert(t);
    // The figure is a statistic: its file is written after the text is in, never before it.
    ui.ui().record_speed(seconds);
}

void finisher_loop(FinisherStart start) { finisher_loop(std::move(start), default_finisher_services()); }

void finisher_loop(FinisherStart start, FinisherServices services) {
    while (auto job = start.jobs.recv()) {
        finish_job(start.ui, start.pending_finishes, services, std::move(*job));
    }
}

}  // namespace murel::app
