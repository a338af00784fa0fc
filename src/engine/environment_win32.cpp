// _putenv_s sets the C runtime's copy and the process's environment block; the runtime's getenv
// tells whether the user set it.
#include "environment.h"

#include <stdlib.h>

namespace murel_engine_detail {

void set_unless_set(const char* name, const char* value) {
    if (!getenv(name)) _putenv_s(name, value);
}

}  // namespace murel_engine_detail
