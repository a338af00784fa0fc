// Whether the runtime (libgomp) is loaded already is asked of the dynamic loader without loading it
// (RTLD_NOLOAD); the policy is one of Murel's own variables (system/environment.h), so the programs
// Murel starts get the environment without it.
#include "app/wait_policy.h"

#include "app/system/environment.h"

#include <dlfcn.h>

namespace murel::app::startup {

bool set_engine_wait_policy() {
    // The engine library, loaded with the program, may have set it already (it does so for every
    // program that uses it); a value of the user's stays either way.
    system::environment::set_own("OMP_WAIT_POLICY", "passive");
    // Set by the engine library for the same reason (the back-end would set it later, on another
    // thread); Murel's own, so the programs it starts do not get it.
    system::environment::set_own("KMP_BLOCKTIME", "200");
    if (void* runtime = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(runtime);
        return false;
    }
    return true;
}

}  // namespace murel::app::startup
