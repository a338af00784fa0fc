#pragma once
// The engine's own diagnostics as log lines (target "whisper_cpp") and its fatal-error hook.
namespace murel::whisper {

inline constexpr const char* kEngineLogTarget = "whisper_cpp";

// Called by the engine, on any thread, with pieces of text; each thread assembles its own lines.
// Engine levels: 1 trace, 2 debug, 3 warning, 4 error, 5 continues the current level.
void log_callback(int level, const char* text, void* user_data);

// Called by the engine before it ends the process: logs "fatal: ..." and flushes the log.
void abort_hook(const char* message);

}  // namespace murel::whisper
