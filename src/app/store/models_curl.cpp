// One HTTP(S) GET for the model store, through libcurl with the system's certificates. The head of
// the final answer is handed over before its body; redirects (at most five) keep to the protocols
// of the starting address.
#include "app/store/models.h"

#include <curl/curl.h>

#include <mutex>

namespace murel::app::detail {

namespace {

#ifdef _WIN32
// Each build names its own platform in the User-Agent header that is sent with every request.
constexpr const char* MUREL_USER_AGENT = "Murel/1.0.0 (Windows)";
#else
constexpr const char* MUREL_USER_AGENT = "Murel/1.0.0 (Linux)";
#endif

// One Transfer lives on the stack of each http_get call and is passed as the user pointer to all
// three callbacks. Its address and callbacks point at http_get's arguments, so they are only valid
// during curl_easy_perform. content_range holds the header of the latest answer, and head_done
// makes sure on_head runs once.
struct Transfer {
    CURL* curl = nullptr;
    const std::string* address = nullptr;
    const HttpCallbacks* callbacks = nullptr;
    HttpResult result;
    std::string content_range;
    bool head_done = false;
};

// Strips leading spaces and tabs, and trailing spaces, tabs, CR and LF. For example, " bytes
// 10-99/100\r\n" becomes "bytes 10-99/100".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void fill_answer(Transfer& t) {
    auto& answer = t.result.answer;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* final_url = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &final_url);
    // When curl reports no effective URL, the requested address is used as the final one.
    answer.final_address = final_url ? final_url : *t.address;
    long redirects = 0;
    curl_easy_getinfo(t.curl, CURLINFO_REDIRECT_COUNT, &redirects);
    answer.redirected = redirects > 0;
    answer.content_range = t.content_range;
}

// Hands the head over once; false when the caller wants no body.
bool deliver_head(Transfer& t) {
    // The head is handed over when the first body chunk arrives, or by http_get after an answer
    // with no body.
    if (t.head_done) return true;
    t.head_done = true;
    t.result.answered = true;
    fill_answer(t);
    if (t.callbacks->on_head && !t.callbacks->on_head(t.result.answer)) {
        t.result.stopped = true;
        return false;
    }
    return true;
}

// Returning the full size lets curl go on; any other count would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* raw) {
    auto& t = *static_cast<Transfer*>(raw);
    std::string_view line(data, size * count);
    // A new status line resets the range, so a redirect's Content-Range never sticks to the final
    // answer. The 14 in the next line is the length of "content-range:".
    if (line.starts_with("HTTP/")) t.content_range.clear();  // a new answer (after a redirect)
    else if (starts_with_ignoring_case(line, "content-range:")) t.content_range = std::string(trim(line.substr(14)));
    return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* raw) {
    auto& t = *static_cast<Transfer*>(raw);
    // Returning 0 makes curl abort with a write error. Because stopped is set, http_get then
    // reports no error text.
    if (!deliver_head(t)) return 0;
    if (t.callbacks->on_body && !t.callbacks->on_body(std::string_view(data, size * count))) {
        t.result.stopped = true;
        return 0;
    }
    return size * count;
}

// A nonzero return aborts curl_easy_perform. This is checked on each progress tick, so stopping
// waits for the next tick.
int on_progress(void* raw, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(raw);
    if (t.callbacks->should_stop && t.callbacks->should_stop()) {
        t.result.stopped = true;
        return 1;
    }
    return 0;
}

}  // namespace

HttpResult http_get(const std::string& address, std::uint64_t offset, const HttpCallbacks& callbacks) {
    static std::once_flag global;
    // curl_global_init is not thread-safe, so call_once runs it only once, even when several
    // threads start transfers.
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Transfer t;
    t.address = &address;
    t.callbacks = &callbacks;
    t.curl = curl_easy_init();
    if (!t.curl) {
        t.result.error = "the HTTP client could not be created";
        return t.result;
    }
    char error_text[CURL_ERROR_SIZE] = {};
    auto protocols = allowed_protocols(address);
    // A resume asks for an open-ended range: offset 1000 becomes "1000-", and offset 0 sends no
    // range.
    std::string range = offset > 0 ? std::to_string(offset) + "-" : std::string();
    curl_easy_setopt(t.curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT, 15L);
    // No byte for 60 s counts as a read time-out.
    curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(t.curl, CURLOPT_USERAGENT, MUREL_USER_AGENT);
    // Keeps curl from using signals for its time-outs, which matters when transfers run on
    // threads.
    curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.curl, CURLOPT_BUFFERSIZE, 1L << 20);
    curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
    // Progress must be turned on, or on_progress and its stop check are never called.
    curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
    if (!range.empty()) curl_easy_setopt(t.curl, CURLOPT_RANGE, range.c_str());

    CURLcode code = curl_easy_perform(t.curl);
    if (code == CURLE_OK) {
        // When perform succeeds but no body ever reached on_write, the head is handed over here.
        // Its result is not needed, because nothing follows.
        deliver_head(t);  // an answer without a body
    } else if (!t.result.stopped) {
        t.result.error = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
        if (t.result.error.empty()) t.result.error = "the transfer failed";
    }
    curl_easy_cleanup(t.curl);
    return t.result;
}

}  // namespace murel::app::detail
