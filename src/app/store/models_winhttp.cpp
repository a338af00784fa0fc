// One HTTP(S) GET for the model store through WinHTTP, with the system's TLS, certificates and proxy
// settings. The head of the final answer is handed over before its body; redirects (at most five)
// keep to the protocols of the starting address; connecting may take 15 s and each wait for the
// server 60 s. The transfer stops between its steps when asked (before sending, before waiting for
// the answer and before each read of the body).
#include "app/store/models.h"

#include "common/system_error.h"
#include "common/utf.h"

#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace murel::app::detail {

namespace {

constexpr const wchar_t* kUserAgent = L"Murel/1.0.0 (Windows)";
constexpr int kConnectTimeoutMs = 15000;
constexpr int kReadTimeoutMs = 60000;
constexpr DWORD kMaxRedirects = 5;
constexpr DWORD kReadBlock = 1 << 20;

class Internet {
public:
    explicit Internet(HINTERNET handle = nullptr) : handle_(handle) {}
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    ~Internet() {
        if (handle_) WinHttpCloseHandle(handle_);
    }
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HINTERNET handle_;
};

// The failures a user may meet, named where the system has no text for them.
std::string_view known_failure(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT: return "the server did not answer in time";
        case ERROR_WINHTTP_INVALID_URL: return "the address is not valid";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the address's protocol is not supported";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server's name could not be resolved";
        case ERROR_WINHTTP_OPERATION_CANCELLED: return "the transfer was cancelled";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection to the server was reset or ended";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer could not be read";
        case ERROR_WINHTTP_REDIRECT_FAILED: return "a redirect could not be followed (another protocol, or too many)";
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "no secure connection could be made with the server";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server's certificate has expired or is not yet valid";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server's certificate is for another name";
        case ERROR_WINHTTP_SECURE_INVALID_CA: return "the server's certificate is not from a trusted authority";
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the server's certificate is revoked or cannot be checked";
        case ERROR_WINHTTP_SECURE_INVALID_CERT: return "the server's certificate is not valid";
        default: return {};
    }
}

// The client's description of a failure: the system's text (WinHTTP's own table first), else a name
// of ours, with the code for the log.
std::string failure_text(DWORD code) {
    std::string text;
    if (HMODULE module = GetModuleHandleW(L"winhttp.dll")) {
        wchar_t* buffer = nullptr;
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                           module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        if (length && buffer) text = from_wide(std::wstring_view(buffer, length));
        if (buffer) LocalFree(buffer);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    if (text.empty()) text = std::string(known_failure(code));
    if (text.empty()) text = system_message(code);
    if (text.empty()) return fmt::format("the transfer failed (error {})", code);
    return fmt::format("{} (error {})", text, code);
}

std::string last_failure() { return failure_text(GetLastError()); }

// A text header of the answer, when present.
std::optional<std::wstring> header(HINTERNET request, DWORD query) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    return value;
}

// A session with the system's proxy settings (Windows 8.1 on); older systems take the configured
// default.
HINTERNET open_session() {
    HINTERNET session =
        WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session)
        session = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    return session;
}

// The redirects WinHTTP follows, told on the calling thread (synchronous mode): how many, and the
// address of the last one.
struct Redirects {
    int count = 0;
    std::wstring last;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    if (status != WINHTTP_CALLBACK_STATUS_REDIRECT || !context) return;
    auto& redirects = *reinterpret_cast<Redirects*>(context);
    ++redirects.count;
    // The address ends at its null (the length is given in characters or in bytes, by version).
    const auto* text = static_cast<const wchar_t*>(information);
    redirects.last = text ? std::wstring(text, wcsnlen(text, length)) : std::wstring();
}

// The address an answer came from: the last redirect's (a location on the same server made whole
// with the starting address's scheme, host and port), else the starting one.
std::string final_address(const std::string& address, const URL_COMPONENTS& start, const Redirects& redirects) {
    if (redirects.count == 0 || redirects.last.empty()) return address;
    if (redirects.last.find(L"://") != std::wstring::npos) return from_wide(redirects.last);
    std::wstring base(start.lpszScheme, start.dwSchemeLength);
    base += L"://";
    base.append(start.lpszHostName, start.dwHostNameLength);
    const bool default_port = (start.nScheme == INTERNET_SCHEME_HTTPS && start.nPort == INTERNET_DEFAULT_HTTPS_PORT) ||
                              (start.nScheme == INTERNET_SCHEME_HTTP && start.nPort == INTERNET_DEFAULT_HTTP_PORT);
    if (!default_port) base += L":" + std::to_wstring(start.nPort);
    if (!redirects.last.starts_with(L"/")) base += L"/";
    return from_wide(base + redirects.last);
}

}  // namespace

HttpResult http_get(const std::string& address, std::uint64_t offset, const HttpCallbacks& callbacks) {
    HttpResult result;
    auto stop = [&] {
        if (callbacks.should_stop && callbacks.should_stop()) {
            result.stopped = true;
            return true;
        }
        return false;
    };

    // Only the protocols the starting address allows (allowed_protocols): https, or http and https.
    const std::wstring wide = to_wide(address);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) {
        result.error = last_failure();
        return result;
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (!secure && parts.nScheme != INTERNET_SCHEME_HTTP) {
        result.error = failure_text(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
        return result;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Internet session(open_session());
    if (!session) {
        result.error = last_failure();
        return result;
    }
    WinHttpSetTimeouts(session.get(), 0, kConnectTimeoutMs, kReadTimeoutMs, kReadTimeoutMs);
    Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) {
        result.error = last_failure();
        return result;
    }
    Internet request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) {
        result.error = last_failure();
        return result;
    }
    // A secure start never goes to plain HTTP; a plain one (a local test server) may go to either.
    DWORD policy = allowed_protocols(address) == "https" ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                                        : WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD max_redirects = kMaxRedirects;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects, sizeof max_redirects);
    Redirects redirects;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&redirects);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(request.get(), on_status, WINHTTP_CALLBACK_FLAG_REDIRECT, 0);

    const std::wstring range = offset > 0 ? L"Range: bytes=" + std::to_wstring(offset) + L"-" : std::wstring();
    if (stop()) return result;
    if (!WinHttpSendRequest(request.get(), range.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : range.c_str(),
                            range.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        result.error = last_failure();
        return result;
    }
    if (stop()) return result;
    if (!WinHttpReceiveResponse(request.get(), nullptr)) {
        result.error = last_failure();
        return result;
    }

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        result.error = last_failure();
        return result;
    }
    result.answered = true;
    result.answer.status = static_cast<long>(status);
    result.answer.final_address = final_address(address, parts, redirects);
    result.answer.redirected = redirects.count > 0;
    if (auto value = header(request.get(), WINHTTP_QUERY_CONTENT_RANGE)) result.answer.content_range = from_wide(*value);
    if (callbacks.on_head && !callbacks.on_head(result.answer)) {
        result.stopped = true;
        return result;
    }

    std::vector<char> block(kReadBlock);
    while (true) {
        if (stop()) return result;
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), block.data(), kReadBlock, &got)) {
            result.error = last_failure();
            return result;
        }
        if (got == 0) break;
        if (callbacks.on_body && !callbacks.on_body(std::string_view(block.data(), got))) {
            result.stopped = true;
            return result;
        }
    }
    return result;
}

}  // namespace murel::app::detail
