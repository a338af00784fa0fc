// The environment the program was started with is /proc/self/environ (what setenv changes later
// is not there): without the policy in it the runtime was loaded without it. setenv, then execv of
// the program's own file (/proc/self/exe, whatever name it was started by).
#include "app/wait_policy.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace murel::app::startup {

bool with_engine_wait_policy(char** argv) {
    std::ifstream file("/proc/self/environ", std::ios::binary);
    if (!file) return true;  // the start cannot be told: go on as started
    const std::string started{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (started.starts_with("OMP_WAIT_POLICY=") || started.find(std::string("\0OMP_WAIT_POLICY=", 17)) != std::string::npos)
        return true;
    // The engine library, loaded before `main`, may have set it already; the runtime had read the
    // environment before that.
    if (!getenv("OMP_WAIT_POLICY") && setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return false;
    execv("/proc/self/exe", argv);
    return false;
}

}  // namespace murel::app::startup
