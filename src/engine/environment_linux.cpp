// setenv without overwriting: a value the user exported stays.
#include "environment.h"

#include <stdlib.h>

namespace murel_engine_detail {

void set_unless_set(const char* name, const char* value) { setenv(name, value, 0); }

}  // namespace murel_engine_detail
