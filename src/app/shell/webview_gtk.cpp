// The pages in WebKitGTK: the application's own origin (murel://app) served from the page table
// with content types and the security-policy header, the bridge `window.__MUREL__` injected at
// document start on that origin only, commands through a script message handler with reply (the
// reply given at once, or later by a command that waits for the system), and events delivered as
// data. Main thread only; every callback here catches what it throws.
//
// Frames. WebKit exposes the message handler to every frame of a view and says nothing of which
// frame posted a message. The bridge is injected into the top frame alone and carries a secret made
// for its view (random, never shown to page scripts: it lives in the bridge's closure); a message
// without it, from a frame of any origin (a sandboxed one's is "null"), runs no command.
//
// Test mode: with MUREL_TEST_AUTOMATION=1 and `--automation` on the command line (WebKitWebDriver
// starts the program so), the webview accepts a WebDriver session, which drives the settings
// window. Without both, automation stays off. MUREL_TEST_WEB_EXTENSIONS names a folder of web
// extensions that the page processes load.
#include "app/shell/desktop.h"
#include "app/shell/webview_gtk.h"

#include "common/log.h"
#include "common/test_mode.h"
#include "common/timeline.h"

#include <nlohmann/json.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

namespace murel::app::shell::desktop {

namespace {

constexpr const char* kScheme = "murel";
constexpr const char* kHandler = "murel";

// The bridge. It keeps its own references, so a page script cannot redirect commands or events;
// the page sees only `invoke` and `listen`. Events arrive through `__MUREL_EVENT__` with the
// payload as JSON text, parsed here, once per listener.
constexpr const char* kBridge = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.murel;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var secret = '@SECRET@';
  var listeners = new Map();
  var text = function (e) { return String(e && e.message !== undefined ? e.message : e); };
  function invoke(command, args) {
    var json;
    try { json = JSON.stringify(args === undefined ? {} : args); } catch (e) { return Promise.reject(text(e)); }
    return post({ command: String(command), args: json === undefined ? '{}' : json, secret: secret }).then(function (reply) {
      var answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.value;
    }, function (e) { throw text(e); });
  }
  function listen(event, handler) {
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(handler);
    return Promise.resolve(function () {
      var list = listeners.get(name) || [];
      var at = list.indexOf(handler);
      if (at !== -1) list.splice(at, 1);
    });
  }
  function deliver(event, payload) {
    var list = (listeners.get(event) || []).slice();
    for (var i = 0; i < list.length; i++) {
      try { list[i]({ event: event, payload: JSON.parse(payload) }); }
      catch (e) { setTimeout(function () { throw e; }); }
    }
  }
  Object.defineProperty(window, '__MUREL__', { value: Object.freeze({ invoke: invoke, listen: listen }) });
  Object.defineProperty(window, '__MUREL_EVENT__', { value: deliver });
})();)JS";

// The settings page's first frames: a script of the program's own, in a script world of its own (the
// page's scripts can neither see nor call its channel), tells the program once the page has drawn
// two frames, so work that can wait is done after the first paint instead of before it.
constexpr const char* kPaintWorld = "murel-paint";
constexpr const char* kPaintHandler = "painted";
constexpr const char* kPaintProbe = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.painted;
  if (!channel) return;
  requestAnimationFrame(function () { requestAnimationFrame(function () { channel.postMessage(0); }); });
})();)JS";

// The overlay's answer, in the same world: run after the events sent before it (scripts reach the
// page in the order they are sent), it answers at once: the page has run them, and a picture of the
// page taken from then on is painted from what they made of it. (Waiting for the page's own frames
// instead cost two display frames, a third of the time from the key to the capsule.)
constexpr const char* kDrawnHandler = "drawn";
constexpr const char* kDrawnProbe = R"JS((function (token) {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.drawn;
  if (channel) channel.postMessage(token);
})(@TOKEN@);)JS";
std::function<void(unsigned)> g_drawn_listener;

// The fixed function that hands one event to the page; event and payload are its arguments.
constexpr const char* kDeliver = "if (typeof __MUREL_EVENT__ === 'function') __MUREL_EVENT__(event, payload);";

PageSource g_pages;
CommandHandler g_commands;
WebKitWebContext* g_context = nullptr;
std::map<std::string, WebKitWebView*> g_views;  // by window label, while the view lives
bool g_automation = false;
// Waiting for the settings page's first paint; whether the settings view has painted since it was made.
std::vector<std::function<void()>> g_paint_waiters;
bool g_settings_painted = false;
// The overlay's page keeps no state of its own and asks for none: all it shows comes from the
// events it is sent. The newest of each is kept, so a page that loads after one was sent (its first
// load may still be on its way at the first dictation after a start) is sent it again as its load
// finishes.
std::map<std::string, std::string, std::less<>> g_overlay_events;  // payload by event name

void deliver(WebKitWebView* view, std::string_view event, std::string_view payload_json) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_take_string(g_strndup(event.data(), event.size())));
    g_variant_builder_add(&builder, "{sv}", "payload",
                          g_variant_new_take_string(g_strndup(payload_json.data(), payload_json.size())));
    webkit_web_view_call_async_javascript_function(view, kDeliver, -1, g_variant_builder_end(&builder), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

void run_paint_waiters() {
    g_settings_painted = true;
    auto waiters = std::move(g_paint_waiters);
    g_paint_waiters.clear();
    for (auto& fn : waiters) {
        try {
            fn();
        } catch (const std::exception& e) {
            log::error("murel", "after the first paint: {}", e.what());
        }
    }
}

std::string origin_of(const char* uri) {
    if (!uri) return {};
    std::string_view text(uri);
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::string(text.substr(0, text.find(':')));
    auto host_end = text.find('/', scheme_end + 3);
    return std::string(text.substr(0, host_end));
}

bool on_origin(const char* uri) {
    if (!uri) return false;
    std::string prefix = std::string(ORIGIN) + "/";
    return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

void fail_request(WebKitURISchemeRequest* request, const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_request(WebKitURISchemeRequest* request, gpointer) {
    try {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (!on_origin(uri) || !path || !g_pages) return fail_request(request, "not found");
        auto page = g_pages(path);
        if (!page) return fail_request(request, "not found");
        if (timeline::enabled())
            timeline::mark(std::string("served ") + path + " to " +
                           detail::view_label(webkit_uri_scheme_request_get_web_view(request)));
        auto* owned = new std::string(std::move(page->body));
        GInputStream* stream = g_memory_input_stream_new_from_data(
            owned->data(), static_cast<gssize>(owned->size()), [](gpointer) {});
        g_object_set_data_full(G_OBJECT(stream), "murel-body", owned,
                               [](gpointer data) { delete static_cast<std::string*>(data); });
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
        if (!page->policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", page->policy.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    } catch (const std::exception& e) {
        log::error("murel", "page request failed: {}", e.what());
        fail_request(request, "internal error");
    }
}

// The answer's value is the command's JSON text as the shell wrote it, set in whole: parsing it
// again into a value would sort its keys (the record's order is part of the answer) and reformat
// its numbers. The text is only checked to be one JSON value.
std::string reply_text(const CommandResult& result) {
    if (!result) {
        nlohmann::json answer = nlohmann::json::object();
        answer["error"] = result.error();
        return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (result->empty()) return R"({"value":null})";
    if (!nlohmann::json::accept(*result)) throw std::invalid_argument("the answer is not JSON");
    return "{\"value\":" + *result + "}";
}

// A text property of a message, whole: a NUL inside it stays part of the text.
std::string string_property(JSCValue* object, const char* name, bool& ok) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string out;
    if (value && jsc_value_is_string(value)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const void* data = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
        if (data) out.assign(static_cast<const char*>(data), size);
        if (bytes) g_bytes_unref(bytes);
    } else {
        ok = false;
    }
    if (value) g_object_unref(value);
    return out;
}

// A fresh secret for one view's bridge: 128 random bits as hex.
std::string make_secret() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) throw std::runtime_error("no random numbers for the page bridge");
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string view_secret(WebKitWebView* view) {
    const char* secret = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "murel-secret"));
    return secret ? secret : "";
}

// Compares without stopping at the first difference.
bool same_secret(const std::string& given, const std::string& expected) {
    if (expected.empty() || given.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return diff == 0;
}

// One page call waiting for its answer. The reply and the script context are held until the answer
// is given; one never given (a handler that dropped it) rejects the call, so no page waits forever.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        if (reply_) answer(std::unexpected(std::string("the command was not answered")));
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const CommandResult& result) {
        if (!reply_) return;
        std::string text;
        try {
            text = reply_text(result);
        } catch (const std::exception&) {
            text = R"({"error":"invalid answer"})";
        }
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    // Main thread only, like every answer; a second answer is ignored.
    CommandReply answer = [pending](CommandResult result) {
        try {
            pending->answer(result);
        } catch (const std::exception& e) {
            log::error("murel", "a command's answer could not be given: {}", e.what());
        }
    };
    try {
        Command command;
        command.window = detail::view_label(view);
        const char* uri = webkit_web_view_get_uri(view);
        command.origin = origin_of(uri);
        bool ok = jsc_value_is_object(message);
        bool from_bridge = false;
        if (ok) {
            command.name = string_property(message, "command", ok);
            command.args_json = string_property(message, "args", ok);
            bool has_secret = true;
            std::string secret = string_property(message, "secret", has_secret);
            from_bridge = has_secret && same_secret(secret, view_secret(view));
        }
        if (!ok) {
            answer(std::unexpected(std::string("invalid command")));
        } else if (!from_bridge || !on_origin(uri) || !g_commands) {
            // Only the bridge of the application's own top-level page reaches the program's
            // commands; any other frame's message is answered as an unknown command.
            answer(std::unexpected("Command " + command.name + " not found"));
        } else {
            g_commands(command, answer);
        }
    } catch (const std::exception& e) {
        log::error("murel", "command failed: {}", e.what());
        answer(std::unexpected(std::string(e.what())));
    }
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (on_origin(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            log::warn("murel", "blocked navigation away from the application's pages");
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A page process that dies after it has started but before it holds its page (killed as it
// starts, say) leaves the view blank, and WebKit says nothing of it. So each load of a page is
// watched: one that has not finished in time is started again, a few times, each time allowed
// twice as long, so a page that is only slow is not held back for good. Loading a page again is
// harmless: it asks the program for its state as at any load. The limit is about three times the
// slowest load seen on a busy machine (31 s from the request to the end of the load, beside eight
// busy processes and other builds, at a load of about 45 on six cores; 4 to 7 s beside four).
constexpr guint kLoadLimitSeconds = 90;
constexpr int kLoadRetries = 3;
// The first load's limit; test mode may set another (`set_page_load_limit`).
guint g_load_limit_seconds = kLoadLimitSeconds;

struct ViewLoad {
    std::string page;
    guint load = 0;  // counts the loads asked for; a watch is for one of them
    bool committed = false;
    bool finished = false;
    int retries = 0;  // since the last load that finished, or the last one asked from outside
};

ViewLoad& view_load(WebKitWebView* view) {
    auto* load = static_cast<ViewLoad*>(g_object_get_data(G_OBJECT(view), "murel-load"));
    if (!load) {
        load = new ViewLoad;
        g_object_set_data_full(G_OBJECT(view), "murel-load", load,
                               [](gpointer data) { delete static_cast<ViewLoad*>(data); });
    }
    return *load;
}

struct LoadWatch {
    GWeakRef view;
    guint load = 0;
    guint seconds = 0;
};

void start_load(WebKitWebView* view, guint seconds);

gboolean on_load_watch(gpointer data) {
    auto* watch = static_cast<LoadWatch*>(data);
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&watch->view));
    if (!view) return G_SOURCE_REMOVE;
    try {
        ViewLoad& load = view_load(view);
        if (load.load == watch->load && !load.finished) {
            const std::string label = detail::view_label(view);
            if (load.retries < kLoadRetries) {
                ++load.retries;
                log::warn("murel", "the {} window's page has not loaded after {} s; loading it again", label,
                          watch->seconds);
                start_load(view, watch->seconds * 2);
            } else {
                log::error("murel", "the {} window's page has not loaded after {} tries; no more tries", label,
                           kLoadRetries + 1);
            }
        }
    } catch (const std::exception& e) {
        log::error("murel", "page load watch: {}", e.what());
    }
    g_object_unref(view);
    return G_SOURCE_REMOVE;
}

void start_load(WebKitWebView* view, guint seconds) {
    ViewLoad& load = view_load(view);
    ++load.load;
    load.committed = false;
    load.finished = false;
    if (timeline::enabled()) timeline::mark("page " + detail::view_label(view) + " loading");
    const std::string uri = std::string(ORIGIN) + "/" + load.page;
    webkit_web_view_load_uri(view, uri.c_str());
    auto* watch = new LoadWatch;
    g_weak_ref_init(&watch->view, view);
    watch->load = load.load;
    watch->seconds = seconds;
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, seconds, on_load_watch, watch, [](gpointer data) {
        auto* watch = static_cast<LoadWatch*>(data);
        g_weak_ref_clear(&watch->view);
        delete watch;
    });
}

// A load counts as finished once its page was committed (so the end of a load it replaced does
// not count).
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    try {
        ViewLoad& load = view_load(view);
        if (event == WEBKIT_LOAD_COMMITTED) load.committed = true;
        if (event == WEBKIT_LOAD_FINISHED && load.committed) {
            load.finished = true;
            load.retries = 0;
        }
    } catch (const std::exception& e) {
        log::error("murel", "page load: {}", e.what());
    }
}

void mark_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    const char* step = event == WEBKIT_LOAD_STARTED ? "started" : event == WEBKIT_LOAD_COMMITTED ? "committed"
                       : event == WEBKIT_LOAD_FINISHED ? "finished" : "redirected";
    timeline::mark("page " + detail::view_label(view) + " " + step);
}

void ensure_context() {
    if (g_context) return;
    // Nothing of the pages is kept on disk: the context keeps its data in memory only. WebKit's
    // variables (its renderer, its memory watch) were set at the start of `main`.
    g_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(g_context, kScheme, serve_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    // No page cache, no prewarmed or cached page process: nothing outlives a closed settings page.
    webkit_web_context_set_cache_model(g_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Test mode: every page process loads the web extensions in this folder as it starts, before it
    // holds its page (a test stops a page process at that moment).
    if (const char* extensions = test_mode::value("MUREL_TEST_WEB_EXTENSIONS"); extensions && *extensions) {
        webkit_web_context_set_web_extensions_directory(g_context, extensions);
        log::warn("murel", "test mode: page processes load the web extensions in {} (MUREL_TEST_WEB_EXTENSIONS)",
                  extensions);
    }
    const char* automation = test_mode::value("MUREL_TEST_AUTOMATION");
    if (g_automation && automation && std::strcmp(automation, "1") == 0) {
        webkit_web_context_set_automation_allowed(g_context, TRUE);
        log::warn("murel", "test mode: the settings window accepts WebDriver automation (MUREL_TEST_AUTOMATION)");
    } else {
        g_automation = false;
    }
}

}  // namespace

void set_page_load_limit(std::chrono::seconds limit) { g_load_limit_seconds = static_cast<guint>(limit.count()); }

void allow_automation() { detail::enable_automation_request(); }

void serve(PageSource pages, CommandHandler commands) {
    g_pages = std::move(pages);
    g_commands = std::move(commands);
    ensure_context();
}

void after_settings_painted(std::function<void()> fn) {
    if (!fn) return;
    if (g_settings_painted && g_views.contains("settings")) {
        post(std::move(fn));
        return;
    }
    g_paint_waiters.push_back(std::move(fn));
}

void emit(std::string_view window, std::string_view event, std::string_view payload_json) {
    if (window.empty() || window == "overlay") g_overlay_events.insert_or_assign(std::string(event), std::string(payload_json));
    for (auto& [label, view] : g_views) {
        if (!window.empty() && label != window) continue;
        if (!on_origin(webkit_web_view_get_uri(view))) continue;
        deliver(view, event, payload_json);
    }
}

namespace detail {

void ask_drawn(WebKitWebView* view, unsigned token) {
    std::string probe = kDrawnProbe;
    probe.replace(probe.find("@TOKEN@"), 7, std::to_string(token));
    webkit_web_view_evaluate_javascript(view, probe.c_str(), -1, kPaintWorld, nullptr, nullptr, nullptr, nullptr);
}

void set_drawn_listener(std::function<void(unsigned)> listener) { g_drawn_listener = std::move(listener); }

void enable_automation_request() { g_automation = true; }

bool automation_enabled() {
    ensure_context();
    return g_automation;
}

WebKitWebContext* context() {
    ensure_context();
    return g_context;
}

std::string view_label(WebKitWebView* view) {
    const char* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), "murel-label")) : nullptr;
    return label ? label : "";
}

void load_page(WebKitWebView* view, const std::string& page) {
    ViewLoad& load = view_load(view);
    load.page = page;
    load.retries = 0;
    start_load(view, g_load_limit_seconds);
}

WebKitWebView* make_view(const std::string& label, const std::string& page, bool transparent,
                         const std::vector<std::string>& init_scripts, bool load) {
    ensure_context();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allow[] = {"murel://app/*", nullptr};
    const std::string secret = make_secret();
    std::string bridge_source = kBridge;
    bridge_source.replace(bridge_source.find("@SECRET@"), 8, secret);
    WebKitUserScript* bridge = webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    for (const auto& source : init_scripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

    if (label == "settings") {
        g_settings_painted = false;
        WebKitUserScript* probe = webkit_user_script_new_for_world(
            kPaintProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kPaintWorld, allow,
            nullptr);
        webkit_user_content_manager_add_script(content, probe);
        webkit_user_script_unref(probe);
        webkit_user_content_manager_register_script_message_handler_in_world(content, kPaintHandler, kPaintWorld);
        g_signal_connect(content, "script-message-received::painted",
                         G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer) {
                             if (timeline::enabled()) timeline::mark("page settings painted");
                             run_paint_waiters();
                         }),
                         nullptr);
    }

    if (label == "overlay") {
        g_signal_connect(content, "script-message-received::drawn",
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                             JSCValue* value = webkit_javascript_result_get_js_value(result);
                             if (!value || !jsc_value_is_number(value) || !g_drawn_listener) return;
                             const double token = jsc_value_to_double(value);
                             if (token >= 0 && token <= 4294967295.0) g_drawn_listener(static_cast<unsigned>(token));
                         }),
                         nullptr);
        webkit_user_content_manager_register_script_message_handler_in_world(content, kDrawnHandler, kPaintWorld);
    }

    bool automated = g_automation && label == "settings";
    // Each window's page has a process of its own: a failing settings page is loaded again alone,
    // and closing the settings window ends its process with everything it held.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_context, "user-content-manager",
                                              content, "is-controlled-by-automation", automated ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(content);
    g_object_set_data_full(G_OBJECT(view), "murel-label", g_strdup(label.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(view), "murel-secret", g_strdup(secret.c_str()), g_free);
    g_signal_connect(content, "script-message-with-reply-received::murel", G_CALLBACK(on_command), view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    // Before the handlers of whoever made the view, which may then ask what the page has run.
    if (label == "overlay")
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* loaded, WebKitLoadEvent event, gpointer) {
                             if (event != WEBKIT_LOAD_FINISHED || !on_origin(webkit_web_view_get_uri(loaded))) return;
                             for (const auto& [name, payload] : g_overlay_events) deliver(loaded, name, payload);
                         }),
                         nullptr);
    if (timeline::enabled()) g_signal_connect(view, "load-changed", G_CALLBACK(mark_load), nullptr);

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (transparent) {
        GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }

    g_views[label] = view;
    g_signal_connect(view, "destroy", G_CALLBACK(+[](WebKitWebView* gone, gpointer) {
                         for (auto it = g_views.begin(); it != g_views.end(); ++it) {
                             if (it->second == gone) {
                                 g_views.erase(it);
                                 break;
                             }
                         }
                     }),
                     nullptr);
    if (load) load_page(view, page);
    return view;
}

}  // namespace detail

}  // namespace murel::app::shell::desktop
