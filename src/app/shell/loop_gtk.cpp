// The GTK main loop: posting from any thread, the exit request and the end of the process.
// Closing windows never ends the loop; only `request_exit` does. The process then ends with
// `_exit` after the log is flushed, so no static destructor runs under a live worker thread.
#include "app/shell/desktop.h"
#include "app/shell/instance.h"

#include "common/log.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// The sanitizer's own record of each thread's dynamic TLS (kept by intercepting __tls_get_addr)
// goes wrong with this glibc: LeakSanitizer's check at the quit then reads a block at a made-up
// address and ends the program with a fatal error of its own. Those blocks are ordinary heap
// blocks that each thread's TLS reaches, so the check finds them without that record.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer the program runs beside GTK, GLib and WebKit, which are not instrumented and
// synchronise through futexes and lock-free structures it cannot see: only the program's own
// accesses are checked, not those that the sanitizer's interceptors (memory, allocation, locks)
// make for those libraries. The options in TSAN_OPTIONS come on top.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace murel::app::shell::desktop {

namespace {

std::thread::id g_main_thread;
std::atomic<bool> g_exit_requested{false};
std::atomic<int> g_exit_code{0};
std::function<void()> g_before_exit;
std::function<int()> g_start_failure;

// WebKit's launcher reads each new page process's id from it; a process that dies first (killed
// the moment it appeared, or crashed at once) makes it log this as an error, which GLib follows
// with an abort.
constexpr std::string_view kStartFailure = "readPIDFromPeer";

std::string_view message_of(const GLogField* fields, gsize count) {
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "MESSAGE") != 0 || !fields[i].value) continue;
        const char* text = static_cast<const char*>(fields[i].value);
        return fields[i].length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(fields[i].length));
    }
    return {};
}

// The end of the process: the step before it, the log, then `_exit`. At a clean quit an
// AddressSanitizer build first runs LeakSanitizer's check, which `_exit` would skip; it ends the
// process with its own failure code when it finds a leak.
[[noreturn]] void end_process(int code, bool clean) {
    if (g_before_exit) {
        try {
            g_before_exit();
        } catch (const std::exception& e) {
            log::error("murel", "ending: {}", e.what());
        }
    }
    log::flush();
#if defined(__SANITIZE_ADDRESS__)
    if (clean) {
        // The check takes seconds (far more on a busy machine) with the program's work all done: a
        // restarted instance waiting for the lock does not wait for it.
        instance::release();
        __lsan_do_leak_check();
    }
#else
    (void)clean;
#endif
    _exit(code);
}

// Every GLib message is written as GLib writes it. A page process's failed start, which would abort
// the program, ends it with the restart's exit code instead (the restart is started from here), or
// with the code of an exit already asked for (a quit). Nothing here turns the main loop: GLib counts
// every message logged on this thread until the writer returns as recursive, and aborts for it.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    GLogWriterOutput written = g_log_writer_default(level, fields, count, data);
    if ((level & G_LOG_LEVEL_ERROR) && g_start_failure && on_main_thread() &&
        message_of(fields, count).starts_with(kStartFailure)) {
        int code = 1;
        try {
            code = g_exit_requested.load() ? g_exit_code.load() : g_start_failure();
        } catch (const std::exception& e) {
            log::error("murel", "restart: {}", e.what());
        } catch (...) {
            log::error("murel", "restart: failed");
        }
        end_process(code, false);
    }
    return written;
}

// GLib hands a posted task to the main thread under its own locks, made of futexes that
// ThreadSanitizer cannot see: the hand-over is told to it here, so the task's captures count as
// written before they are read.
void handed_over(void* task) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(task);
#else
    (void)task;
#endif
}

void taken_over(void* task) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(task);
#else
    (void)task;
#endif
}

gboolean run_posted(gpointer data) {
    taken_over(data);
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (const std::exception& e) {
        log::error("murel", "main loop task failed: {}", e.what());
    } catch (...) {
        log::error("murel", "main loop task failed");
    }
    return G_SOURCE_REMOVE;
}

// The idle source owns the callable and frees it here, whether or not it ever ran.
void free_posted(gpointer data) {
    taken_over(data);
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

bool init(std::string& error) {
    g_main_thread = std::this_thread::get_id();
    g_log_set_writer_func(write_log, nullptr, nullptr);
    // The windows' class ("murel", "Murel") and the name desktops show for the program.
    g_set_prgname("murel");
    g_set_application_name("Murel");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        error = display && *display ? std::string("cannot open the display ") + display
                                    : "no display: DISPLAY is not set (Murel needs an X11 desktop)";
        return false;
    }
    return true;
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void post(std::function<void()> fn) {
    if (!fn || g_exit_requested.load()) return;
    // Sources of one priority are dispatched in the order they were added: posts keep their order.
    auto* task = new std::function<void()>(std::move(fn));
    handed_over(task);
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, task, free_posted);
}

void post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    if (!fn) return;
    // The timer owns the task and frees it whether or not it fires; when it fires, the task goes
    // through `post`, behind everything posted before.
    auto* task = new std::function<void()>(std::move(fn));
    handed_over(task);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            taken_over(data);
            post(std::move(*static_cast<std::function<void()>*>(data)));
            return G_SOURCE_REMOVE;
        },
        task, free_posted);
}

void request_exit(int code) {
    bool expected = false;
    if (!g_exit_requested.compare_exchange_strong(expected, true)) return;
    g_exit_code.store(code);
    // gtk_main_quit belongs to the main thread; an idle source wakes the loop from any thread.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer) -> gboolean {
            if (gtk_main_level() > 0) gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

void before_exit(std::function<void()> fn) { g_before_exit = std::move(fn); }

void on_page_process_start_failure(std::function<int()> fn) { g_start_failure = std::move(fn); }

void log_criticals(std::chrono::seconds every) {
    g_timeout_add_seconds(
        static_cast<guint>(every.count()),
        [](gpointer) -> gboolean {
            g_log("Murel", G_LOG_LEVEL_CRITICAL, "test mode: a critical logged on the main thread (MUREL_TEST_CRITICALS)");
            return G_SOURCE_CONTINUE;
        },
        nullptr);
}

void run() {
    if (!g_exit_requested.load()) gtk_main();
    end_process(g_exit_code.load(), true);
}

}  // namespace murel::app::shell::desktop
