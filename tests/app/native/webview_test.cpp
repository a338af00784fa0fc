// The pages in the real WebKitGTK under the test X server: served on the application's origin with
// their content type and security policy, the bridge's commands and events, the policy blocking
// inline script, and no way in for another origin.
#include "app/shell/desktop.h"
#include "app/shell/webview_gtk.h"
#include "desktop.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <thread>

namespace murel::app::shell::desktop {
namespace {

using Json = nlohmann::json;
constexpr const char* kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:";

// An answer whose keys are in the record's order, not sorted, with numbers in their shortest form.
constexpr std::string_view kOrderedAnswer =
    R"({"settings":{"languages":["ru","en"],"hotkey":"f9","activation":"while-held"},"speed":{"gpu":0.1,"cpu":null},)"
    R"("all_languages":[{"code":"zh","name":"Chinese"},{"code":"af","name":"Afrikaans"}],"has_last":false})";

// Each test on a desktop of its own (X server, window manager), made before GTK opens the display:
// no other test's windows take the focus or keep the window manager busy.
const auto* const desktop_environment =
    ::testing::AddGlobalTestEnvironment(murel::test::private_desktop_environment());

// WebKit's variables as the program sets them at its start, before any thread (main.cpp): the
// pages drawn in memory, without a renderer for a graphics card, and no watch over the system's memory.
const bool webkit_environment = [] {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
    return true;
}();

std::map<std::string, Page>& pages() {
    static std::map<std::string, Page> table;
    return table;
}
std::vector<Command>& commands() {
    static std::vector<Command> seen;
    return seen;
}

// The reply of the last "later" command, which the test gives when it chooses.
CommandReply& held_reply() {
    static CommandReply reply;
    return reply;
}

void add_page(const std::string& path, std::string body) {
    bool html = path.ends_with(".html");
    pages()[path] = Page{std::move(body), html ? "text/html" : "text/javascript", html ? kPolicy : ""};
}

// Runs the main loop until `done` holds or 180 s pass (page processes start slowly on a busy machine).
bool spin_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The value of a script in the page, as JSON text.
std::string evaluate(WebKitWebView* view, const std::string& script) {
    struct Result {
        bool done = false;
        std::string json;
    };
    // Owned by the answer, which may come after a timed-out wait.
    auto* result = new Result;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* out = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (value) {
                char* text = jsc_value_to_json(value, 0);
                out->json = text ? text : "null";
                g_free(text);
                g_object_unref(value);
            } else {
                out->json = std::string("error: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            }
            out->done = true;
        },
        result);
    if (!spin_until([&] { return result->done; })) return "timed out";
    std::string json = result->json;
    delete result;
    return json;
}

bool page_loaded(WebKitWebView* view) { return !webkit_web_view_is_loading(view); }

class Webview : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(init(error)) << error;
        serve(
            [](std::string_view path) -> std::optional<Page> {
                auto it = pages().find(std::string(path));
                if (it == pages().end()) return std::nullopt;
                return it->second;
            },
            [](const Command& command, CommandReply reply) {
                commands().push_back(command);
                if (command.name == "later") return void(held_reply() = std::move(reply));
                if (command.name == "dropped") return;
                if (command.name == "echo") return reply(command.args_json);
                if (command.name == "nothing") return reply(std::string());
                if (command.name == "ordered") return reply(std::string(kOrderedAnswer));
                reply(std::unexpected("Command " + command.name + " not found"));
            });
    }
    void SetUp() override { commands().clear(); }

    WebKitWebView* open(const std::string& label, const std::string& page) {
        WebKitWebView* view = detail::make_view(label, page, false, {});
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
        gtk_widget_show_all(window);
        windows_.push_back(window);
        EXPECT_TRUE(spin_until([&] { return page_loaded(view); }));
        return view;
    }
    void TearDown() override {
        for (auto* window : windows_) gtk_widget_destroy(window);
        windows_.clear();
    }
    std::vector<GtkWidget*> windows_;
};

TEST_F(Webview, CommandsAnswerWithValuesAndPlainTextRejections) {
    add_page("/index.html", "<!doctype html><title>t</title><p>page</p>");
    WebKitWebView* view = open("settings", "index.html");
    EXPECT_EQ(evaluate(view, "typeof window.__MUREL__.invoke + typeof window.__MUREL__.listen"),
              "\"functionfunction\"");

    // Values come back as the page sent them; rejections are plain strings, not Error objects.
    const std::string script = R"JS(
        window.results = [];
        Promise.allSettled([
          __MUREL__.invoke('echo', { settings: { language: 'de', words: ["a\"b", '</script>'] } }),
          __MUREL__.invoke('echo'),
          __MUREL__.invoke('nothing'),
          __MUREL__.invoke('unknown_command', {}),
        ]).then((all) => { window.results = all.map((r) => r.status === 'fulfilled'
            ? { value: r.value === undefined ? 'undefined' : r.value }
            : { error: r.reason, type: typeof r.reason }); });
        true)JS";
    evaluate(view, script);
    std::string results;
    ASSERT_TRUE(spin_until([&] { return (results = evaluate(view, "window.results")) != "[]"; }));
    Json got = Json::parse(results);
    EXPECT_EQ(got[0]["value"], Json::parse(R"({"settings":{"language":"de","words":["a\"b","</script>"]}})"));
    EXPECT_EQ(got[1]["value"], Json::object());
    EXPECT_EQ(got[2]["value"], nullptr);
    EXPECT_EQ(got[3]["error"], "Command unknown_command not found");
    EXPECT_EQ(got[3]["type"], "string");
    ASSERT_EQ(commands().size(), 4u);
    EXPECT_EQ(commands()[0].window, "settings");
    EXPECT_EQ(commands()[0].origin, "murel://app");
    EXPECT_EQ(commands()[1].args_json, "{}");
}

// A command may be answered later: the page's other calls are answered meanwhile, and the late
// answer still resolves its own call. A reply dropped unanswered rejects its call instead of leaving
// the page waiting.
TEST_F(Webview, ACommandAnsweredLaterLetsTheOthersThrough) {
    add_page("/index.html", "<!doctype html><title>t</title><p>page</p>");
    WebKitWebView* view = open("settings", "index.html");
    held_reply() = nullptr;
    evaluate(view, R"JS(
        window.settled = []; window.values = {};
        const note = (name) => [(v) => { settled.push(name); values[name] = v; },
                                (e) => { settled.push(name); values[name] = { error: e }; }];
        __MUREL__.invoke('later').then(...note('later'));
        __MUREL__.invoke('echo', { n: 1 }).then(...note('echo'));
        __MUREL__.invoke('dropped').then(...note('dropped'));
        true)JS");
    std::string settled;
    ASSERT_TRUE(spin_until([&] { return Json::parse(settled = evaluate(view, "window.settled")).size() == 2; }));
    // The late call cannot have been answered: its reply is still with the test.
    ASSERT_TRUE(held_reply());
    Json first = Json::parse(settled);
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), (std::set<std::string>{"echo", "dropped"}));
    Json values = Json::parse(evaluate(view, "window.values"));
    EXPECT_EQ(values["echo"], Json::parse(R"({"n":1})"));
    EXPECT_EQ(values["dropped"], Json::parse(R"({"error":"the command was not answered"})"));

    std::exchange(held_reply(), nullptr)(std::string(R"({"late":[1,2]})"));
    ASSERT_TRUE(spin_until([&] { return Json::parse(evaluate(view, "window.settled")).size() == 3; }));
    EXPECT_EQ(Json::parse(evaluate(view, "window.settled"))[2], "later");
    EXPECT_EQ(Json::parse(evaluate(view, "window.values.later")), Json::parse(R"({"late":[1,2]})"));
}

// An answer reaches the page as the shell wrote it: the page reads its keys in the record's order.
TEST_F(Webview, AnAnswerKeepsTheRecordsKeyOrder) {
    add_page("/index.html", "<!doctype html><title>t</title><p>page</p>");
    WebKitWebView* view = open("settings", "index.html");
    evaluate(view, "window.answer = null; __MUREL__.invoke('ordered').then((v) => { window.answer = "
                   "JSON.stringify(v); }); true");
    std::string answer;
    ASSERT_TRUE(spin_until([&] { return (answer = evaluate(view, "window.answer")) != "null"; }));
    EXPECT_EQ(Json::parse(answer), std::string(kOrderedAnswer));
}

// WebKit hands the message handler to every frame; only the top frame's bridge runs commands. A
// sandboxed frame (origin "null") and a frame of the application's own origin both post straight to
// the handler, with no secret, an empty one and a guessed one: all are unknown commands.
TEST_F(Webview, OnlyTheTopFramesBridgeRunsCommands) {
    add_page("/index.html",
             "<!doctype html><title>t</title><script src=\"top.js\"></script>"
             "<iframe sandbox=\"allow-scripts\" src=\"frame.html\"></iframe><iframe src=\"frame.html\"></iframe>");
    add_page("/top.js", "window.frameAnswers = []; addEventListener('message', (e) => frameAnswers.push(e.data));");
    // The frames' own page carries no policy: the check must hold whatever a page's policy allows.
    add_page("/frame.html", "<!doctype html><title>f</title><script src=\"frame.js\"></script>");
    pages()["/frame.html"].policy.clear();
    add_page("/frame.js", R"JS(
        var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murel;
        var bridge = typeof window.__MUREL__;
        if (!h) parent.postMessage('no handler', '*');
        else Promise.all([
          h.postMessage({ command: 'echo', args: '{}' }),
          h.postMessage({ command: 'echo', args: '{}', secret: '' }),
          h.postMessage({ command: 'echo', args: '{}', secret: '0123456789abcdef0123456789abcdef' }),
        ]).then((r) => parent.postMessage(JSON.stringify({ origin: self.origin, bridge: bridge, answers: r }), '*'),
                (e) => parent.postMessage('failed ' + e, '*'));)JS");
    WebKitWebView* view = open("settings", "index.html");
    std::string answers;
    ASSERT_TRUE(spin_until([&] { return Json::parse(answers = evaluate(view, "window.frameAnswers")).size() == 2; }))
        << answers << " (" << commands().size() << " commands ran)";
    for (const auto& answer : Json::parse(answers)) {
        SCOPED_TRACE(answer.dump());
        ASSERT_TRUE(answer.is_string());
        Json got = Json::parse(answer.get<std::string>(), nullptr, false);
        ASSERT_TRUE(got.is_object()) << "the frame could not post";
        EXPECT_EQ(got["bridge"], "undefined");
        ASSERT_EQ(got["answers"].size(), 3u);
        for (const auto& reply : got["answers"])
            EXPECT_EQ(Json::parse(reply.get<std::string>()), Json::parse(R"({"error":"Command echo not found"})"));
    }
    EXPECT_TRUE(commands().empty());

    // The top frame's bridge still reaches the commands, with a name carried whole past a NUL.
    evaluate(view, "window.done = 'pending'; __MUREL__.invoke('echo\\u0000x', {}).then((v) => window.done = 'ran',"
                   " (e) => window.done = e); __MUREL__.invoke('echo', { a: 1 }); true");
    std::string done;
    ASSERT_TRUE(spin_until([&] { return (done = evaluate(view, "window.done")) != "\"pending\"" && commands().size() == 2; }));
    EXPECT_EQ(done, Json("Command " + std::string("echo\0x", 6) + " not found").dump());
    EXPECT_EQ(commands()[0].name, std::string("echo\0x", 6));
    EXPECT_EQ(commands()[1].name, "echo");
}

TEST_F(Webview, EventsArriveInOrderWithTheirPayloadAsData) {
    add_page("/index.html", "<!doctype html><title>t</title>");
    WebKitWebView* view = open("settings", "index.html");
    evaluate(view, "window.seen = []; __MUREL__.listen('state', (e) => window.seen.push(e)); "
                   "__MUREL__.listen('other', (e) => window.seen.push('other')); true");
    // A payload that would break out of script source if it were pasted into code.
    const std::string tricky = R"({"text":"'); window.pwned = true; ('\"</script>","n":1})";
    for (int i = 0; i < 20; ++i) emit("settings", "state", i == 7 ? tricky : "{\"n\":" + std::to_string(i) + "}");
    emit("overlay", "state", "{\"n\":99}");  // another window's event
    std::string seen;
    ASSERT_TRUE(spin_until([&] { return Json::parse(seen = evaluate(view, "window.seen")).size() == 20; }));
    Json got = Json::parse(seen);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i]["event"], "state");
        if (i == 7)
            EXPECT_EQ(got[i]["payload"], Json::parse(tricky));
        else
            EXPECT_EQ(got[i]["payload"]["n"], i);
    }
    EXPECT_EQ(evaluate(view, "window.pwned === undefined"), "true");
}

// The overlay's page shows only what its events tell it: a page whose load finishes after events
// were sent (the first dictation after a start can come before it) is sent the newest of each then,
// and none of the older ones. Sent before the load, they would go to the empty document it replaces.
TEST_F(Webview, AnOverlayPageThatLoadsLateIsSentTheNewestEventsAgain) {
    add_page("/late.html", "<!doctype html><title>t</title><script src=\"late.js\"></script>");
    add_page("/late.js", "window.seen = []; __MUREL__.listen('overlay', (e) => window.seen.push(e.payload));");
    WebKitWebView* view = detail::make_view("overlay", "late.html", true, {}, false);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    windows_.push_back(window);
    emit("overlay", "overlay", R"({"state":"recording","n":1})");
    emit("", "overlay", R"({"state":"recording","n":2})");  // to every window
    emit("settings", "overlay", R"({"state":"hidden","n":3})");  // another window's
    detail::load_page(view, "late.html");
    ASSERT_TRUE(spin_until([&] { return webkit_web_view_get_uri(view) && page_loaded(view); }));
    // Sent as the load finished: the page runs them before the question asked after it.
    EXPECT_EQ(Json::parse(evaluate(view, "window.seen")), Json::parse(R"([{"state":"recording","n":2}])"));
    // Later events come as before.
    emit("overlay", "overlay", R"({"state":"hidden","n":4})");
    EXPECT_EQ(Json::parse(evaluate(view, "window.seen")).back(), Json::parse(R"({"state":"hidden","n":4})"));
}

// The settings page tells the program of its first frames (work that can wait is done after them):
// a waiter asked for before the page drew runs once it has, one asked for afterwards at once. The
// channel lives in a script world of the program's own: the page's scripts cannot see it.
TEST_F(Webview, TheSettingsPageTellsItsFirstPaintThroughAChannelItsScriptsCannotSee) {
    add_page("/index.html", "<!doctype html><title>t</title><p>page</p>");
    int before = 0, after = 0;
    after_settings_painted([&] { ++before; });
    WebKitWebView* view = open("settings", "index.html");
    ASSERT_TRUE(spin_until([&] { return before == 1; }));
    after_settings_painted([&] { ++after; });
    ASSERT_TRUE(spin_until([&] { return after == 1; }));
    EXPECT_EQ(before, 1);
    EXPECT_EQ(evaluate(view, "typeof window.webkit.messageHandlers.painted"), "\"undefined\"");
    EXPECT_EQ(evaluate(view, "typeof window.webkit.messageHandlers.murel"), "\"object\"");
}

TEST_F(Webview, PolicyBlocksInlineScriptAndAllowsTheOrigin) {
    add_page("/index.html",
             "<!doctype html><title>t</title><script>window.inlineRan = true;</script>"
             "<script src=\"probe.js\"></script>");
    add_page("/probe.js", "window.fileRan = true;");
    WebKitWebView* view = open("settings", "index.html");
    EXPECT_EQ(evaluate(view, "[window.inlineRan === true, window.fileRan === true]"), "[false,true]");
    // Script text added later is blocked too; so is evaluating text.
    evaluate(view, "var s = document.createElement('script'); s.textContent = 'window.lateRan = true';"
                   "document.body.appendChild(s); try { eval('1'); window.evalRan = true; } catch (e) {} true");
    EXPECT_EQ(evaluate(view, "[window.lateRan === true, window.evalRan === true]"), "[false,false]");
}

TEST_F(Webview, UnknownPathsAreNotServed) {
    add_page("/index.html", "<!doctype html><title>t</title>");
    WebKitWebView* view = open("settings", "index.html");
    evaluate(view, "window.status_ = 'pending'; fetch('/missing.js').then(() => window.status_ = 'served',"
                   " () => window.status_ = 'refused'); true");
    std::string status;
    ASSERT_TRUE(spin_until([&] { return (status = evaluate(view, "window.status_")) != "\"pending\""; }));
    EXPECT_EQ(status, "\"refused\"");
}

TEST_F(Webview, AnotherOriginNeverGetsTheBridge) {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><title>other</title><p>other</p>", "text/html");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    struct Stop {
        httplib::Server& server;
        std::thread& thread;
        ~Stop() {
            server.stop();
            thread.join();
        }
    } stop{server, serving};
    std::string other = "http://127.0.0.1:" + std::to_string(port) + "/";

    add_page("/index.html", "<!doctype html><title>t</title>");
    WebKitWebView* view = open("settings", "index.html");
    // Navigation away from the application's pages is refused: the page stays.
    webkit_web_view_load_uri(view, other.c_str());
    spin_until([&] { return page_loaded(view); });
    EXPECT_STREQ(webkit_web_view_get_uri(view), "murel://app/index.html");

    // Even with the navigation rule out of the way, a page of another origin gets no bridge, and a
    // message it sends straight to the handler reaches no command.
    guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    g_signal_handlers_disconnect_matched(view, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA), signal, 0, nullptr, nullptr,
                                         nullptr);
    webkit_web_view_load_uri(view, other.c_str());
    bool loaded = spin_until([&] { return page_loaded(view) && evaluate(view, "document.title") == "\"other\""; });
    ASSERT_TRUE(loaded);
    EXPECT_EQ(evaluate(view, "typeof window.__MUREL__"), "\"undefined\"");
    evaluate(view, "window.answer = 'pending'; window.webkit.messageHandlers.murel.postMessage("
                   "{ command: 'echo', args: '{}' }).then((r) => window.answer = r, (e) => window.answer = String(e));"
                   " true");
    std::string answer;
    ASSERT_TRUE(spin_until([&] { return (answer = evaluate(view, "window.answer")) != "\"pending\""; }));
    EXPECT_EQ(Json::parse(Json::parse(answer).get<std::string>()), Json::parse(R"({"error":"Command echo not found"})"));
    EXPECT_TRUE(commands().empty());
}

// The settings window's two layouts under the test desktop's window manager: each switch ends at
// the layout's size, fixed or resizable, and centred, also when it is asked for before GTK has heard
// the window manager's answer to the switch before it, and when the window is maximised.
TEST_F(Webview, TheSettingsWindowTakesEachLayoutWhateverGtkLastHeard) {
    add_page("/index.html", "<!doctype html><title>t</title><p>settings</p>");
    std::string error;
    ASSERT_TRUE(create_settings(true, false, error)) << error;
    GtkWidget* widget = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), "Murel") == 0) widget = GTK_WIDGET(item->data);
    g_list_free(toplevels);
    ASSERT_NE(widget, nullptr);
    windows_.push_back(widget);
    GtkWindow* window = GTK_WINDOW(widget);

    // The size the X server holds (asked of it, whatever events wait), and the one GTK has taken.
    auto server_size = [&] {
        int x = 0, y = 0, width = 0, height = 0;
        gdk_window_get_geometry(gtk_widget_get_window(widget), &x, &y, &width, &height);
        return std::pair{width, height};
    };
    // Where its centre is, and how far that is from the work area's (the window manager may place
    // and size it in separate steps: both are waited for).
    auto centre_offset = [&](int width, int height) {
        GdkRectangle area;
        gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(widget)),
                                 &area);
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
        return std::pair{x + width / 2 - (area.x + area.width / 2), y + height / 2 - (area.y + area.height / 2)};
    };
    auto settled = [&](int width, int height, bool centred = false) {
        return spin_until([&] {
            if (!gtk_widget_get_mapped(widget) || gtk_window_is_maximized(window) ||
                server_size() != std::pair{width, height} || gtk_widget_get_allocated_width(widget) != width ||
                gtk_widget_get_allocated_height(widget) != height)
                return false;
            auto [dx, dy] = centre_offset(width, height);
            return !centred || (std::abs(dx) <= 40 && std::abs(dy) <= 40);
        });
    };
    auto size = [&] {
        auto [width, height] = server_size();
        return std::to_string(width) + " x " + std::to_string(height) + " (GTK: " +
               std::to_string(gtk_widget_get_allocated_width(widget)) + " x " +
               std::to_string(gtk_widget_get_allocated_height(widget)) + ")" +
               (gtk_window_is_maximized(window) ? ", maximised" : "");
    };
    auto place = [&](int width, int height) {
        auto [dx, dy] = centre_offset(width, height);
        return size() + ", centre off by " + std::to_string(dx) + ", " + std::to_string(dy);
    };
    ASSERT_TRUE(settled(620, 720)) << size();

    enum class Before { Nothing, UnansweredOtherLayout, Maximised };
    struct Case {
        const char* name;
        bool setup;
        Before before;
    } cases[] = {
        {"normal", false, Before::Nothing},
        {"first-run", true, Before::Nothing},
        {"normal, then first-run before GTK heard the answer", true, Before::UnansweredOtherLayout},
        {"normal", false, Before::Nothing},
        {"first-run, then normal before GTK heard the answer", false, Before::UnansweredOtherLayout},
        {"first-run on a maximised window", true, Before::Maximised},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before == Before::UnansweredOtherLayout) {
            // GTK asks for the other layout now; the window manager's answer waits unread while this
            // one is asked for.
            set_settings_layout(!c.setup);
            gtk_container_check_resize(GTK_CONTAINER(widget));
            const auto other = c.setup ? std::pair{980, 700} : std::pair{620, 720};
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
            while (server_size() != other && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(server_size(), other);
        } else if (c.before == Before::Maximised) {
            gtk_window_maximize(window);
            ASSERT_TRUE(spin_until([&] { return gtk_window_is_maximized(window); }));
        }
        set_settings_layout(c.setup);
        gtk_container_check_resize(GTK_CONTAINER(widget));
        const int width = c.setup ? 620 : 980, height = c.setup ? 720 : 700;
        // The layout's size, centred in the work area, give or take the window manager's frame.
        ASSERT_TRUE(settled(width, height, true)) << place(width, height);
        EXPECT_EQ(gtk_window_get_resizable(window), !c.setup);
    }
}

}  // namespace
}  // namespace murel::app::shell::desktop
