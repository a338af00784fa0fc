#pragma once
// The phrase worker: recognises the phrases cut off a dictation while the user still speaks, one
// at a time and in order, and keeps their cleaned texts in the dictation's results.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/channel.h"
#include "core/dictation/shared.h"

namespace murel::core {

using Phrase = std::vector<float>;

// Body of the `murel-phrases` thread. Returns when the channel is closed and drained. `ended_normally`
// is set on the way out unless the worker failed inside (the caller counts that as a failure).
void phrase_worker(Receiver<Phrase> phrases, SharedState shared, std::shared_ptr<std::atomic<bool>> ended_normally);

// Stores one phrase's outcome (an empty text adds only its seconds) and publishes the progress.
void record_phrase(DictationShared& shared, const std::string& text, double seconds);

}  // namespace murel::core
