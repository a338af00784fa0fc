// Single instance on Windows: the named mutex Local\com.tevrin.Murel.single-instance, created owned
// and held until the process ends, and two auto-reset events that the running instance's listener
// waits on and a later start sets: Local\com.tevrin.Murel.show-settings, and
// Local\com.tevrin.Murel.quit for `murel --quit`. Before it asks for the settings window, a second
// start lets the running instance take the foreground: only the process the user just started may,
// and without that grant the settings window could only flash its taskbar button.
//
// The local namespace is shared by every process of the session, whoever runs it: each object is
// made for this user alone, and a name someone else took first is not trusted (a lock of another
// user's does not stop Murel, which then runs without one; another user's events get no request
// and are not listened on).
#include "app/shell/instance.h"
#include "app/shell/win32.h"

#include "common/log.h"
#include "common/system_error.h"
#include "common/utf.h"

#include <windows.h>
#include <aclapi.h>

#include <optional>
#include <vector>

namespace murel::app::shell::instance {

namespace {
constexpr const wchar_t* kMutexName = L"Local\\com.tevrin.Murel.single-instance";
constexpr const wchar_t* kEventName = L"Local\\com.tevrin.Murel.show-settings";
constexpr const wchar_t* kQuitEventName = L"Local\\com.tevrin.Murel.quit";

std::string system_text(DWORD code) {
    std::string text = system_message(code);
    return text.empty() ? "error " + std::to_string(code) : text;
}

// The user this process runs as, and the owner the user's new objects get by default (the
// Administrators group in an elevated process).
class Identity {
public:
    static std::optional<Identity> of_process() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
        Identity identity;
        identity.user_ = read(token, TokenUser);
        identity.owner_ = read(token, TokenOwner);
        CloseHandle(token);
        if (identity.user_.empty() || identity.owner_.empty()) return std::nullopt;
        return identity;
    }
    PSID user() const { return reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid; }
    PSID owner() const { return reinterpret_cast<const TOKEN_OWNER*>(owner_.data())->Owner; }
    // The object's owner is this user (or the user's default owner). Needs READ_CONTROL on `object`.
    bool owns(HANDLE object) const {
        PSID owner_sid = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner_sid, nullptr, nullptr, nullptr,
                            &descriptor) != ERROR_SUCCESS)
            return false;
        const bool ours = owner_sid && (EqualSid(owner_sid, user()) || EqualSid(owner_sid, owner()));
        LocalFree(descriptor);
        return ours;
    }

private:
    static std::vector<BYTE> read(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
        DWORD size = 0;
        GetTokenInformation(token, kind, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) buffer.clear();
        return buffer;
    }
    std::vector<BYTE> user_, owner_;
};

// Security attributes for a new object of the user alone: the user owns it and is the only one
// with access (`rights`: the object kind's full access).
class UserAlone {
public:
    UserAlone(const Identity& identity, DWORD rights) {
        const PSID user = identity.user();
        const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user);
        acl_.resize(size);
        ACL* acl = reinterpret_cast<ACL*>(acl_.data());
        ok_ = InitializeAcl(acl, size, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, rights, user) &&
              InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorOwner(&descriptor_, user, FALSE) &&
              SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
        attributes_ = {sizeof(attributes_), &descriptor_, FALSE};
    }
    UserAlone(const UserAlone&) = delete;
    UserAlone& operator=(const UserAlone&) = delete;
    // None when the descriptor could not be made.
    SECURITY_ATTRIBUTES* get() { return ok_ ? &attributes_ : nullptr; }

private:
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ok_ = false;
};

std::string name_text(const wchar_t* name) { return from_wide(name); }

}  // namespace

Claim claim() { return detail::claim(kMutexName); }

namespace detail {

BOOL(WINAPI* allow_set_foreground_window)(DWORD) = AllowSetForegroundWindow;

DWORD running_instance_process() {
    const DWORD self = GetCurrentProcessId();
    HWND window = nullptr;
    while ((window = FindWindowExW(HWND_MESSAGE, window, desktop::win32::MAIN_LOOP_CLASS, nullptr))) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process && process != self) return process;
    }
    return 0;
}

Claim claim(const wchar_t* mutex_name) {
    const auto identity = Identity::of_process();
    if (!identity) {
        log::warn("murel", "single instance: this process's user cannot be read; Murel starts without the lock");
        return Claim::Only;
    }
    UserAlone access(*identity, MUTEX_ALL_ACCESS);
    if (!access.get()) {
        log::warn("murel", "single instance: the lock's access rules cannot be made; Murel starts without the lock");
        return Claim::Only;
    }
    HANDLE mutex = CreateMutexW(access.get(), TRUE, mutex_name);
    const DWORD error = GetLastError();
    // Any failure but "already exists" lets start-up go on without the guard (another user's lock
    // that refuses this user among them).
    if (!mutex || error != ERROR_ALREADY_EXISTS) return Claim::Only;  // the handle stays open for life
    const bool ours = identity->owns(mutex);
    CloseHandle(mutex);
    if (!ours) {
        log::warn("murel", "single instance: {} belongs to another user; Murel starts without the lock",
                  name_text(mutex_name));
        return Claim::Only;
    }
    return Claim::Another;
}

std::expected<void, std::string> send_request(const Request& request, const wchar_t* quit_name,
                                              const wchar_t* show_name) {
    const bool quit = request.kind == Request::Kind::Quit;
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE | READ_CONTROL, FALSE, quit ? quit_name : show_name);
    if (!event) {
        const DWORD error = GetLastError();
        // No event: the running instance does not listen (yet).
        if (error == ERROR_FILE_NOT_FOUND) return std::unexpected(std::string("it does not listen for requests"));
        return std::unexpected(system_text(error));
    }
    const auto identity = Identity::of_process();
    if (!identity || !identity->owns(event)) {
        CloseHandle(event);
        return std::unexpected(std::string("its request event belongs to another user"));
    }
    // The grant only for the running instance's process; a refusal leaves the request as it is.
    if (!quit)
        if (DWORD process = running_instance_process()) allow_set_foreground_window(process);
    const bool set = SetEvent(event);
    const DWORD error = GetLastError();
    CloseHandle(event);
    if (!set) return std::unexpected(system_text(error));
    return {};
}

void listen_requests(const wchar_t* quit_name, const wchar_t* show_name,
                     const std::function<void(const Request&)>& on_request) {
    const auto identity = Identity::of_process();
    if (!identity) {
        log::warn("murel", "single instance: this process's user cannot be read; later starts' requests are not taken");
        return;
    }
    UserAlone access(*identity, EVENT_ALL_ACCESS);
    if (!access.get()) {
        log::warn("murel", "single instance: the request events' access rules cannot be made; later starts' requests "
                  "are not taken");
        return;
    }
    // The quit event first: when both are set, the wait reports the quit.
    HANDLE events[2] = {nullptr, nullptr};
    const wchar_t* names[2] = {quit_name, show_name};
    const auto close_all = [&] {
        for (HANDLE event : events)
            if (event) CloseHandle(event);
    };
    for (int i = 0; i < 2; ++i) {
        events[i] = CreateEventW(access.get(), FALSE, FALSE, names[i]);
        const DWORD error = GetLastError();
        if (!events[i]) {
            log::warn("murel", "single instance: {} cannot be made: {}", name_text(names[i]), system_text(error));
            close_all();
            return;
        }
        if (error == ERROR_ALREADY_EXISTS && !identity->owns(events[i])) {
            log::warn("murel", "single instance: {} belongs to another user; later starts' requests are not taken",
                      name_text(names[i]));
            close_all();
            return;
        }
    }
    // The handles are never closed: they live until the process ends.
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) on_request(Request{Request::Kind::Quit, {}});
        else if (woke == WAIT_OBJECT_0 + 1) on_request(Request{});
        else return;
    }
}

}  // namespace detail

std::expected<void, std::string> send_request(const Request& request) {
    return detail::send_request(request, kQuitEventName, kEventName);
}

void request_show_settings() { (void)send_request(Request{}); }

void listen_show_settings(const std::function<void()>& on_request) {
    listen_requests([&](const Request&) { on_request(); });
}

void listen_requests(const std::function<void(const Request&)>& on_request) {
    detail::listen_requests(kQuitEventName, kEventName, on_request);
}

}  // namespace murel::app::shell::instance
