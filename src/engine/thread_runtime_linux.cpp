// GCC's OpenMP runtime by its library name; RTLD_NODELETE keeps it loaded after every reference is
// dropped. A runtime that cannot be loaded here is left to the back-end, which then fails to load
// with its own error.
#include "thread_runtime.h"

#include <dlfcn.h>

namespace murel_engine_detail {

void keep_thread_runtime() {
    static void* const runtime = dlopen("libgomp.so.1", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    (void)runtime;
}

}  // namespace murel_engine_detail
