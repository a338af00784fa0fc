#pragma once
// The system's own text for a Windows error code (Win32 error or HRESULT), in the user's language
// and whatever its script, without the trailing line break; empty when the system has none.
#include <string>

namespace murel {

std::string system_message(unsigned long code);

}  // namespace murel
