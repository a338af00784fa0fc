#pragma once
// The real engine for the tests that recognise with it: loaded as the program loads it (its
// libraries, back-ends and the system's processor meter), but with one recognition thread.
//
// The tests run side by side, several at once, and these tests run hundreds of recognitions. The
// program's own count (a thread per processor it may run on) in each would take the processors the
// tests beside are working on, and on a run confined to two cores every thread beyond the first
// only lengthens it. Under ThreadSanitizer the workers' memory copies also meet in the sanitizer's
// eyes; ggml is not ours and those reports are suppressed, but finding and suppressing each one
// costs many times the recognition itself. With one thread the engine computes on the recognising
// thread alone, and nothing else changes: the
// tests that use this check what is cut, recognised and shown, which does not depend on the
// thread count (the thread count has tests of its own, in tests/whisper).
#include <expected>
#include <filesystem>

#include "whisper/backend.h"

namespace murel::test {

inline std::expected<whisper::EnginePtr, whisper::EngineError> load_test_engine(const std::filesystem::path& model,
                                                                              bool cpu_only = true) {
    return whisper::load_engine(model, cpu_only, 1);
}

}  // namespace murel::test
