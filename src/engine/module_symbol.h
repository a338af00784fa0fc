#pragma once
// A function exported by the loaded module (shared library) that holds a given address. The
// engine library uses it to reach a function of ggml's processor back-end module, which ggml loads
// itself at run time and keeps private. Any thread; null when the system finds no such module or
// function. Implemented per system: module_symbol_linux.cpp (dladdr, dlsym),
// module_symbol_win32.cpp (GetModuleHandleExW, GetProcAddress).
namespace murel_engine_detail {

void* module_symbol(const void* address_in_module, const char* name);

}  // namespace murel_engine_detail
