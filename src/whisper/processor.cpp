// The free processors between two readings and the meter that keeps the readings it compares.
#include "whisper/processor.h"

#include "whisper/system.h"

#include <algorithm>

namespace murel::whisper {

std::optional<double> free_processors(const ProcessorTimes& before, const ProcessorTimes& after, unsigned processors) {
    if (before.processors != after.processors) return std::nullopt;
    if (after.processors != 0) processors = after.processors;
    if (after.total <= before.total || after.idle < before.idle || after.own < before.own) return std::nullopt;
    const double total = static_cast<double>(after.total - before.total);
    const double idle = static_cast<double>(after.idle - before.idle);
    // The program's own time is counted by another clock than the system's; it can never be
    // more than the time nobody else used.
    const double own = std::min(static_cast<double>(after.own - before.own), total - std::min(idle, total));
    const double share = std::clamp((idle + own) / total, 0.0, 1.0);
    return share * static_cast<double>(processors);
}

ProcessorMeter::ProcessorMeter(Read read, unsigned processors, Now now)
    : read_(std::move(read)), processors_(processors), now_(std::move(now)) {}

void ProcessorMeter::keep(Reading reading) {
    readings_.push_back(reading);
    // Keep what a later comparison may still use: everything younger than kOldest, and at most
    // one reading per kSampleEvery.
    while (!readings_.empty() && reading.at - readings_.front().at > kOldest) readings_.pop_front();
    while (readings_.size() > static_cast<std::size_t>(kOldest / kSampleEvery) + 2) readings_.pop_front();
}

void ProcessorMeter::sample() {
    const Clock::time_point at = now_();
    {
        std::lock_guard lock(mutex_);
        if (!readings_.empty() && at - readings_.back().at < kSampleEvery && at >= readings_.back().at) return;
    }
    const auto times = read_ ? read_() : std::nullopt;
    if (!times) return;
    std::lock_guard lock(mutex_);
    if (!readings_.empty() && readings_.back().at > at) return;  // a newer reading got in first
    keep({at, *times});
}

std::optional<double> ProcessorMeter::free_now() {
    const Clock::time_point at = now_();
    const auto times = read_ ? read_() : std::nullopt;
    if (!times || (processors_ == 0 && times->processors == 0)) return std::nullopt;
    std::lock_guard lock(mutex_);
    const Reading* base = nullptr;
    for (auto it = readings_.rbegin(); it != readings_.rend(); ++it) {
        const auto age = at - it->at;
        if (age > kOldest) break;
        if (age >= kShortestWindow) base = &*it;  // the oldest usable so far
        if (age >= kWindow) break;                 // the youngest a whole window old
    }
    std::optional<double> free;
    if (base) free = free_processors(base->times, *times, processors_);
    if (readings_.empty() || readings_.back().at <= at) keep({at, *times});
    return free;
}

std::shared_ptr<ProcessorMeter> ProcessorMeter::system() {
    static const std::shared_ptr<ProcessorMeter> meter =
        std::make_shared<ProcessorMeter>(sys::processor_times, sys::logical_processors());
    return meter;
}

}  // namespace murel::whisper
