// setenv, then execv of the program's own file (/proc/self/exe, whatever name it was started by).
#include "app/wait_policy.h"

#include <stdlib.h>
#include <unistd.h>

namespace murel::app::startup {

bool with_engine_wait_policy(char** argv) {
    if (getenv("OMP_WAIT_POLICY")) return true;
    if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return false;
    execv("/proc/self/exe", argv);
    return false;
}

}  // namespace murel::app::startup
