// A module's exported function found from an address inside it: dladdr names the module's file,
// dlopen with RTLD_NOLOAD takes a reference only to the copy already loaded (it never loads one).
#include "module_symbol.h"

#include <dlfcn.h>

namespace murel_engine_detail {

void* module_symbol(const void* address_in_module, const char* name) {
    Dl_info info{};
    if (!address_in_module || dladdr(address_in_module, &info) == 0 || !info.dli_fname) return nullptr;
    void* module = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!module) return nullptr;
    void* symbol = dlsym(module, name);
    // The module stays loaded: ggml holds its own reference until the process ends.
    dlclose(module);
    return symbol;
}

}  // namespace murel_engine_detail
