// The back-end's library carries the OpenMP runtime statically: nothing to keep.
#include "thread_runtime.h"

namespace murel_engine_detail {

void keep_thread_runtime() {}

}  // namespace murel_engine_detail
