#pragma once
// A variable of the process environment, set only where the user has not set it: the engine
// library uses it for what ggml's processor back-end and its thread runtime read from the
// environment when they are loaded. Call before loading them. Implemented per system:
// environment_linux.cpp (setenv), environment_win32.cpp (_putenv_s, which also updates the
// process's own block, so a module of another C runtime sees it too).
namespace murel_engine_detail {

void set_unless_set(const char* name, const char* value);

}  // namespace murel_engine_detail
