/*
 * Builds and serves the state that the threads of one dictation share. make_dictation_shared
 * derives every fixed input from the config and falls back to the steady clock and the
 * named-thread starter when none is given. JobLane counts the jobs on the engine and wakes waiters
 * when one leaves. publish_progress only ever raises the shared progress cell.
 */
#include "core/dictation/shared.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/thread.h"
#include "core/postprocessing/cleanup.h"

namespace murel::core {

ThreadStarter default_thread_starter() {
    return [](std::string name, std::function<void()> body) { return spawn_named(std::move(name), std::move(body)); };
}

void JobLane::enter() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void JobLane::leave() {
    {
        std::lock_guard lock(mutex_);
        // A leave without a matching enter leaves the count at 0 instead of wrapping the unsigned
        // counter, which would keep wait_idle waiting until its deadline.
        if (running_ > 0) --running_;
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once; its
    // predicate rechecks running_ == 0.
    idle_.notify_all();
}

bool JobLane::wait_idle(Clock& clock, Instant deadline) {
    std::unique_lock lock(mutex_);
    return clock.wait_until(lock, idle_, deadline, [&] { return running_ == 0; });
}

SharedState make_dictation_shared(whisper::RecognizerPtr recognizer, DictationConfig config, ClockPtr clock,
                                  ThreadStarter start_thread) {
    auto shared = std::make_shared<DictationShared>();
    // Settings, prompt, catalogue and vocabulary are read from config before the config is moved
    // into the shared state below.
    shared->settings = recognition_settings(config);
    shared->prompt = build_prompt(shared->settings);
    shared->catalogue = config.catalogue;
    shared->vocabulary_rules = compile_vocabulary(config.vocabulary);
    shared->config = std::move(config);
    shared->recognizer = std::move(recognizer);
    shared->clock = clock ? std::move(clock) : steady_clock();
    shared->start_thread = start_thread ? std::move(start_thread) : default_thread_starter();
    return shared;
}

void publish_progress(DictationShared& shared, double x) {
    if (shared.cancelled.load() || !shared.finishing.load() || !std::isfinite(x)) return;
    const float value = static_cast<float>(std::min(x, 1.0));
    if (!(value > 0.0f)) return;  // nothing rises above 0 (and -0.0 must never be stored)
    // Non-negative floats order like their bit patterns, so the larger value wins.
    float current = shared.progress->load();
    // A failed exchange reloads current, and the loop ends once the stored value is at least
    // value. With 0.4 stored, publishing 0.3 changes nothing and publishing 0.7 replaces it.
    while (std::bit_cast<std::uint32_t>(current) < std::bit_cast<std::uint32_t>(value) &&
           !shared.progress->compare_exchange_weak(current, value)) {
    }
}

std::string post_process(const DictationShared& shared, std::string_view text) {
    return clean_up_chain(text, shared.prompt, shared.catalogue, shared.vocabulary_rules);
}

}  // namespace murel::core
