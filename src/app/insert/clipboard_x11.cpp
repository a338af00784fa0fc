// The CLIPBOARD and PRIMARY selections of this process. One thread, "murel-clipboard", with its own
// connection and an unmapped window, owns a selection when this program has put something on it,
// answers other programs' requests (clipboard_serve_x11.cpp), reads what other owners offer
// (clipboard_read_x11.cpp), and counts each selection's owner changes through XFixes as its
// sequence number. This file holds the thread, the calls other threads hand it through a queue and
// a wake pipe (each waits for its answer), and owning a selection and putting the user's content
// back. Without a display, or when the thread cannot start, writing fails with an error and
// everything else answers "nothing there". At quit, what this process still serves is handed to the
// desktop's clipboard manager (clipboard_manager_x11.cpp), so the user's clipboard outlives the
// program.
#include "app/insert/clipboard_x11.h"

#include "common/log.h"
#include "common/thread.h"
#include "common/utf.h"

#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace murel::app::insert::x11 {

namespace {
constexpr std::string_view kTarget = kClipboardTarget;
}  // namespace

Owner::Owner() {
    display_ = open_display(&gone_);
    if (!display_) return;
    auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
    clipboard_.atom = atom("CLIPBOARD");
    primary_.atom = XA_PRIMARY;
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    multiple_ = atom("MULTIPLE");
    incr_ = atom("INCR");
    utf8_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    plain_utf8_ = atom("text/plain;charset=utf-8");
    receive_ = atom("MUREL_CLIPBOARD");
    manager_ = atom("CLIPBOARD_MANAGER");
    save_targets_ = atom("SAVE_TARGETS");
    save_ = atom("MUREL_SAVE_TARGETS");
    atom_pair_ = atom("ATOM_PAIR");
    stamp_ = atom("MUREL_TIMESTAMP");
    net_wm_pid_ = atom("_NET_WM_PID");
    int first_event = 0, first_error = 0;
    if (!XQueryExtension(display_, "X-Resource", &resource_opcode_, &first_event, &first_error))
        resource_opcode_ = 0;
    for (const char* name : {"DELETE", "INSERT_SELECTION", "INSERT_PROPERTY", "SAVE_TARGETS"})
        skipped_.push_back(atom(name));
    skipped_.insert(skipped_.end(), {targets_, timestamp_, multiple_});

    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attributes);
    int error_base = 0;
    if (XFixesQueryExtension(display_, &fixes_event_, &error_base)) {
        for (Held* held : {&clipboard_, &primary_})
            XFixesSelectSelectionInput(display_, window_, held->atom,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
    } else {
        fixes_event_ = -1;
        log::warn(kTarget, "the X server lacks XFixes; only this program's clipboard changes are counted");
    }
    // Leave room for the request header in every piece; a multiple of 4 suits 32-bit data.
    long max_request = XMaxRequestSize(display_) * 4 - 1024;
    chunk_ = static_cast<std::size_t>(std::clamp(max_request, 4096L, 262144L)) & ~std::size_t{3};
    XSync(display_, False);

    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        log::error(kTarget, "clipboard thread cannot be woken: {}", std::strerror(errno));
        return;
    }
    auto started = spawn_detached("murel-clipboard", [this] { run(); });
    alive_ = started.has_value();
    if (!started) log::error(kTarget, "clipboard thread could not be started: {}", started.error().message());
}

std::expected<std::uint32_t, ClipboardError> Owner::set_text(Selection selection, std::string text) {
    using Result = std::expected<std::uint32_t, ClipboardError>;
    if (!alive_ || gone_) return std::unexpected(ClipboardError::write("no X display"));
    Held& held = this->held(selection);
    return call<Result>(
        [this, &held, text = std::move(text)]() -> Result {
            auto utf8 = std::make_shared<const std::string>(lossy_utf8(text));
            auto latin1 = std::make_shared<const std::string>(utf8_to_latin1(*utf8));
            std::vector<Entry> entries{{utf8_, utf8_, 8, utf8, true},
                                       {plain_utf8_, plain_utf8_, 8, utf8, true},
                                       {text_, utf8_, 8, utf8, true},
                                       {XA_STRING, XA_STRING, 8, latin1, true}};
            if (!take_ownership(held, std::move(entries)))
                return std::unexpected(ClipboardError::write("another program keeps the clipboard"));
            XSync(display_, False);
            drain();  // counts this change
            return held.sequence.load();
        },
        [] { return Result(std::unexpected(ClipboardError::write("the clipboard thread stopped"))); });
}

std::optional<SavedClipboard> Owner::save(Selection selection) {
    Held& held = this->held(selection);
    return call<std::optional<SavedClipboard>>([this, &held] { return save_here(held); },
                                               [] { return std::optional<SavedClipboard>(); });
}

void Owner::restore(Selection selection, SavedClipboard saved, std::string inserted) {
    Held& held = this->held(selection);
    call<bool>(
        [this, &held, saved = std::move(saved), inserted = std::move(inserted)]() mutable {
            restore_here(held, std::move(saved), inserted);
            return true;
        },
        [] { return false; });
}

std::uint32_t Owner::sequence(Selection selection) {
    Held& held = this->held(selection);
    return call<std::uint32_t>(
        [this, &held] {
            XSync(display_, False);
            drain();
            return held.sequence.load();
        },
        [&held] { return held.sequence.load(); });
}

std::optional<std::string> Owner::text(Selection selection) {
    Held& held = this->held(selection);
    return call<std::optional<std::string>>([this, &held] { return text_here(held); },
                                            [] { return std::optional<std::string>(); });
}

HandOver Owner::hand_over(std::chrono::milliseconds limit) {
    if (!alive_ || gone_) return HandOver::NotOwner;
    return call<HandOver>([this, limit] { return hand_over_here(limit); }, [] { return HandOver::NotOwner; });
}

// A fetch after `paste_sent` counts when the program that made `window` or a window embedded in it
// made it, or a reader that is not a clipboard manager (any fetch when `window` is 0): a clipboard
// manager that copies each new text is not the window taking its paste.
clipboard::Fetch Owner::wait_for_fetch(Selection selection, unsigned long window, Clock::time_point paste_sent,
                                       Clock::time_point deadline) {
    using clipboard::Fetch;
    Held& held = this->held(selection);
    std::vector<Reader> target;
    if (window != 0)
        target = call<std::vector<Reader>>([this, window] { return programs_of(window); },
                                           [] { return std::vector<Reader>(); });
    std::unique_lock lock(fetch_mutex_);
    auto offer = held.offer_id;
    auto counts = [&](const Reader& reader) {
        if (window == 0) return true;
        // The window's own program may have read the text ahead of its paste key and pasted it then.
        if (std::any_of(target.begin(), target.end(), [&](const Reader& t) { return reader.same_program(t); }))
            return true;
        // Another program that read it before the paste key: a clipboard manager, which reads every
        // new offer.
        if (reader.at < paste_sent) {
            remember_manager(reader);
            return false;
        }
        return !is_manager(reader);
    };
    // When the window's program last fetched the text; none when it has not.
    auto last_taken = [&] {
        std::optional<Clock::time_point> last;
        for (const auto& reader : held.fetched_by)
            if (counts(reader)) last = reader.at;
        return last;
    };
    auto moved_on = [&] { return held.lost || held.offer_id != offer; };
    // Another owner took the selection: whether the window read it from there cannot be told.
    fetch_changed_.wait_until(lock, deadline, [&] { return last_taken() || moved_on(); });
    // A program may read the text more than once for one paste (a browser asks once to see what the
    // clipboard holds, then again for the paste itself, later on a busy machine): the text stays
    // until the program has read nothing for PASTE_SETTLE.
    for (auto last = last_taken(); last && !moved_on();) {
        const auto quiet = std::min(*last + PASTE_SETTLE, deadline);
        if (Clock::now() >= quiet) break;
        fetch_changed_.wait_until(lock, quiet, [&] { return last_taken() != last || moved_on(); });
        last = last_taken();
    }
    if (last_taken()) return Fetch::Taken;
    return moved_on() ? Fetch::MovedOn : Fetch::NotTaken;
}

namespace {

// Forgets the programs that have ended, and the oldest when more than `kept` are left.
void forget_ended(std::deque<Reader>& readers, std::size_t kept) {
    std::erase_if(readers, [](const Reader& r) {
        return r.pid && ::kill(static_cast<pid_t>(*r.pid), 0) != 0 && errno == ESRCH;
    });
    while (readers.size() > kept) readers.pop_front();
}

// By the process where the server tells it, else by the client.
bool same_reader(const Reader& a, const Reader& b) { return a.pid && b.pid ? *a.pid == *b.pid : a.client == b.client; }
bool holds(const std::deque<Reader>& readers, const Reader& reader) {
    return std::any_of(readers.begin(), readers.end(), [&](const Reader& r) { return same_reader(r, reader); });
}

}  // namespace

void Owner::wait_for_watchers(Selection selection, Clock::time_point deadline) {
    Held& held = this->held(selection);
    std::unique_lock lock(fetch_mutex_);
    forget_ended(held.watchers, kWatchersKept);
    const auto offer = held.offer_id;
    auto asked = [&](const Reader& watcher) {
        return std::any_of(held.asked_by.begin(), held.asked_by.end(),
                           [&](const Held::Asked& a) { return a.reader.same_program(watcher); });
    };
    // Asked, and read the answer unless it is known to leave it.
    auto seen = [&](const Reader& watcher) {
        return holds(held.answers_left, watcher) ||
               std::any_of(held.asked_by.begin(), held.asked_by.end(),
                           [&](const Held::Asked& a) { return a.read && a.reader.same_program(watcher); });
    };
    auto all_seen = [&] {
        return std::all_of(held.watchers.begin(), held.watchers.end(), [&](const Reader& w) { return asked(w) && seen(w); });
    };
    auto moved_on = [&] { return held.lost || held.offer_id != offer; };
    fetch_changed_.wait_until(lock, deadline, [&] { return all_seen() || moved_on(); });
    if (moved_on()) return;
    // One that did not ask (a program that asked for the user's content put back for another
    // reason) is waited for again only once it has asked by itself before a paste key.
    const bool waited = !held.watchers.empty();
    for (auto watcher = held.watchers.begin(); watcher != held.watchers.end();) {
        if (asked(*watcher)) {
            if (!seen(*watcher)) held.answers_left.push_back(*watcher);
            ++watcher;
            continue;
        }
        log::info(kTarget, "a program seen watching the clipboard did not ask for the new text in time");
        if (!holds(held.not_watchers, *watcher)) held.not_watchers.push_back(*watcher);
        watcher = held.watchers.erase(watcher);
    }
    forget_ended(held.not_watchers, kWatchersKept);
    forget_ended(held.answers_left, kWatchersKept);
    // Nobody has been told to paste yet: whoever asked for the targets looked by itself.
    for (const auto& asked_now : held.asked_by)
        if (asked_now.targets) remember_watcher(held, asked_now.reader, true);
    // Time for what was read to be taken in.
    if (waited) fetch_changed_.wait_for(lock, kWatcherSettle, [&] { return moved_on(); });
}

void Owner::remember_watcher(Held& held, const Reader& reader, bool unprompted) {
    if (unprompted)
        std::erase_if(held.not_watchers, [&](const Reader& r) { return same_reader(r, reader); });
    else if (holds(held.not_watchers, reader))
        return;
    if (holds(held.watchers, reader)) return;
    held.watchers.push_back(reader);
    forget_ended(held.watchers, kWatchersKept);
}

void Owner::remember_manager(const Reader& reader) {
    forget_ended(managers_, kManagersKept);
    if (is_manager(reader)) return;
    managers_.push_back(reader);
    if (managers_.size() > kManagersKept) managers_.pop_front();
}

bool Owner::is_manager(const Reader& reader) const {
    // By the process where the server tells it: a client's id base goes to the next client once it
    // has closed (short-lived readers come and go).
    return holds(managers_, reader);
}

void Owner::run() {
    for (;;) {
        run_calls();
        drain();
        expire_transfers();
        if (gone_) {
            mark_lost(clipboard_);
            mark_lost(primary_);
        }
        // A lost connection is not watched any more; calls are still answered (with nothing).
        pollfd fds[2] = {{gone_ ? -1 : ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, transfers_.empty() && answers_.empty() ? -1 : 1000) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            char buffer[64];
            while (::read(wake_[0], buffer, sizeof buffer) > 0) {
            }
        }
    }
}

void Owner::run_calls() {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(calls_mutex_);
            if (calls_.empty()) return;
            next = std::move(calls_.front());
            calls_.pop_front();
        }
        next();
    }
}

void Owner::drain() {
    while (!gone_ && XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
    }
}

void Owner::handle(XEvent& event) {
    if (fixes_event_ >= 0 && event.type == fixes_event_ + XFixesSelectionNotify) {
        auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
        Held* held = held_as(notify.selection);
        if (!held) return;
        ++held->sequence;
        if (notify.owner != window_) mark_lost(*held);
        return;
    }
    switch (event.type) {
    case SelectionClear:
        if (Held* held = held_as(event.xselectionclear.selection)) {
            held->owning = false;
            held->offer.clear();
            mark_lost(*held);
        }
        break;
    case SelectionRequest: serve(event.xselectionrequest); break;
    case SelectionNotify:
        if (event.xselection.selection == manager_ && event.xselection.requestor == window_)
            saved_by_manager_ = event.xselection.property != None;
        else
            received(event.xselection);
        break;
    case PropertyNotify: property_changed(event.xproperty); break;
    default: break;
    }
}

void Owner::mark_lost(Held& held) {
    std::lock_guard lock(fetch_mutex_);
    held.lost = true;
    fetch_changed_.notify_all();
}

// A server time stamp, from a zero-length change of a property of our window.
Time Owner::server_time() {
    stamp_time_.reset();
    XChangeProperty(display_, window_, stamp_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    pump_until(Clock::now() + kConvertTimeout, [&] { return stamp_time_.has_value(); });
    return stamp_time_.value_or(CurrentTime);
}

bool Owner::take_ownership(Held& held, std::vector<Entry> entries, std::optional<Time> at) {
    const Time time = at ? *at : server_time();
    {
        std::lock_guard lock(fetch_mutex_);
        ++held.offer_id;
        held.fetched_by.clear();
        held.asked_by.clear();
        held.lost = false;
    }
    held.offer = std::move(entries);
    held.owned_since = time;
    held.offered_at = Clock::now();
    XSetSelectionOwner(display_, held.atom, window_, time);
    held.owning = XGetSelectionOwner(display_, held.atom) == window_;
    if (!held.owning) {
        held.offer.clear();
        mark_lost(held);
    }
    if (fixes_event_ < 0 && held.owning) ++held.sequence;
    return held.owning;
}

void Owner::restore_here(Held& held, SavedClipboard saved, std::string_view inserted) {
    // Every owner change up to this time stamp has been seen once it is known; a program that
    // takes the selection after it keeps it, as the server refuses an owner older than its own.
    const Time time = server_time();
    const bool ours =
        held.owning && !held.offer.empty() && held.offer.front().text && *held.offer.front().bytes == lossy_utf8(inserted);
    if (!ours) {
        auto now = held.owning ? std::nullopt : text_here(held);
        if (!now || *now != lossy_utf8(inserted)) {
            log::info(kTarget, "the selection changed before it was put back; not restoring");
            return;
        }
    }
    if (saved.empty()) {
        XSetSelectionOwner(display_, held.atom, None, time);
        held.owning = false;
        held.offer.clear();
        mark_lost(held);
    } else {
        std::vector<Entry> entries;
        for (auto& format : saved) {
            Atom target = XInternAtom(display_, format.target.c_str(), False);
            Atom type = XInternAtom(display_, format.type.c_str(), False);
            int bits = format.unit_bits == 16 || format.unit_bits == 32 ? format.unit_bits : 8;
            entries.push_back(
                {target, type, bits, std::make_shared<const std::string>(std::move(format.bytes)), false});
        }
        take_ownership(held, std::move(entries), time);
    }
    XSync(display_, False);
    drain();
}

namespace {

std::atomic<bool> g_owner_made{false};

// One owner for the life of the process; never destroyed, since its thread never ends.
Owner& owner() {
    static Owner* instance = [] {
        auto* made = new Owner();
        g_owner_made = true;
        return made;
    }();
    return *instance;
}

}  // namespace

namespace clipboard {

std::expected<std::uint32_t, ClipboardError> set_text(Selection selection, std::string_view text) {
    return owner().set_text(selection, std::string(text));
}
std::optional<SavedClipboard> save(Selection selection) { return owner().save(selection); }
void restore(Selection selection, SavedClipboard saved, std::string_view inserted) {
    owner().restore(selection, std::move(saved), std::string(inserted));
}
std::uint32_t sequence(Selection selection) { return owner().sequence(selection); }
std::optional<std::string> text(Selection selection) { return owner().text(selection); }
Fetch wait_for_fetch(Selection selection, unsigned long window, std::chrono::steady_clock::time_point paste_sent,
                     std::chrono::steady_clock::time_point deadline) {
    return owner().wait_for_fetch(selection, window, paste_sent, deadline);
}
void wait_for_watchers(Selection selection) {
    // Nothing is offered by a process that never touched the clipboard.
    if (!g_owner_made) return;
    owner().wait_for_watchers(selection, std::chrono::steady_clock::now() + WATCHERS_LIMIT);
}
HandOver hand_over(std::chrono::milliseconds limit) {
    // A process that never touched the clipboard owns nothing: no connection is made for it.
    if (!g_owner_made) return HandOver::NotOwner;
    return owner().hand_over(limit);
}

}  // namespace clipboard

}  // namespace murel::app::insert::x11

namespace murel::app::insert {

std::chrono::milliseconds clipboard_calls_limit() {
    // The save of the user's clipboard, the write (which asks the server's time), the wait for the
    // clipboard's watchers, and then either the restore (the server's time again) or, when the
    // clipboard changed meanwhile, its text read back (UTF-8, else Latin-1).
    using x11::kConvertTimeout;
    return x11::kSaveLimit + kConvertTimeout + x11::clipboard::WATCHERS_LIMIT + 2 * kConvertTimeout;
}

}  // namespace murel::app::insert
