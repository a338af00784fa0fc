#pragma once
// Benchmark mode only: where the program's own time goes. With MUREL_TEST_TIMELINE naming a file in
// test mode (test_mode.h: only with the gate; the start's test-mode line names the file), each
// `mark` appends one line "<steady-clock nanoseconds> <what>" to it, so a benchmark started beside
// the program can place each step of a start or of a key press on its own clock (both read the same
// monotonic clock). Without it a mark costs one atomic load. Any thread; a file that cannot be
// opened turns the marks off.
#include <string_view>

namespace murel::timeline {

// True when marks are being written.
bool enabled();
void mark(std::string_view what);

}  // namespace murel::timeline
