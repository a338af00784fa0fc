#pragma once
// How long the sound server may take to answer: to accept a connection, to answer a request, to
// start a recording, and to hand over the audio recorded up to the release of the dictation key. A
// server that takes longer is given up on (it never holds the microphone list, the microphone test
// or a dictation for good). The product's limit is ANSWER_LIMIT; test mode may set another
// (MUREL_TEST_SOUND_LIMIT), for tests whose shared sound server a busy machine starves; the tests of
// the limit itself keep the product's.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace murel::audio {

inline constexpr std::chrono::seconds ANSWER_LIMIT{5};

namespace detail {
inline std::atomic<std::int64_t> answer_limit_seconds{ANSWER_LIMIT.count()};
}  // namespace detail

inline std::chrono::seconds answer_limit() { return std::chrono::seconds(detail::answer_limit_seconds.load()); }
inline void set_answer_limit(std::chrono::seconds limit) { detail::answer_limit_seconds.store(limit.count()); }

}  // namespace murel::audio
