// A module's exported function found from an address inside it: GetModuleHandleExW with the
// from-address flag, without taking a reference (ggml holds the module until the process ends).
#include "module_symbol.h"

#include <windows.h>

namespace murel_engine_detail {

void* module_symbol(const void* address_in_module, const char* name) {
    HMODULE module = nullptr;
    if (!address_in_module ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address_in_module), &module))
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

}  // namespace murel_engine_detail
