#include "common/thread.h"
#include "common/utf.h"

#include <windows.h>
#include <process.h>

#include <cerrno>

namespace murel {

void set_current_thread_name(const std::string& name) {
    // SetThreadDescription exists from Windows 10 1607; look it up so older systems still start.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static auto fn = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (fn) fn(GetCurrentThread(), to_wide(name).c_str());
}

namespace {
struct Start {
    std::string name;
    std::function<void()> body;
};
unsigned __stdcall run_start(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    if (!start->name.empty()) set_current_thread_name(start->name);
    start->body();
    return 0;
}
}  // namespace

// _beginthreadex reports its failure through errno (EAGAIN, EINVAL, EACCES), set by the call itself;
// it is read at once, before anything else can change it.
ThreadStarted spawn_detached(std::string name, std::function<void()> body, std::size_t stack_size) {
    auto* start = new Start{std::move(name), std::move(body)};
    errno = 0;
    uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), run_start, start,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        const int reason = errno != 0 ? errno : EAGAIN;
        delete start;
        return std::unexpected(std::error_code(reason, std::generic_category()));
    }
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    return {};
}

}  // namespace murel
