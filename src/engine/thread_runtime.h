#pragma once
// The OpenMP runtime that the processor back-end's threads meet through, kept loaded for the life
// of the process. ggml picks its processor back-end by loading each variant, asking its score and
// unloading it again, then loads the best one: without a reference of our own the runtime would come
// and go with the first load, set itself up twice (reading the wait policy twice) and leave what it
// set up the first time in a module that is gone. Call before loading the back-ends. Implemented per
// system: thread_runtime_linux.cpp (dlopen, never unloaded), thread_runtime_win32.cpp (nothing: the
// runtime is linked into the back-end's own library there).
namespace murel_engine_detail {

void keep_thread_runtime();

}  // namespace murel_engine_detail
