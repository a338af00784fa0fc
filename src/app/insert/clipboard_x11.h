#pragma once
// The clipboard thread's inner parts, shared by its files: clipboard_x11.cpp (the thread, the calls
// other threads queue for it, owning and putting back a selection), clipboard_serve_x11.cpp
// (answering other programs' requests, large blocks in INCR pieces, and who read the text),
// clipboard_read_x11.cpp (reading what other owners offer) and clipboard_manager_x11.cpp (the hand-over
// to the desktop's clipboard manager at quit). Everything here runs on the clipboard thread unless
// a comment says otherwise. Included only by those files.
#include "app/insert/x11.h"

#include <X11/Xatom.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// For the connection's resource id mask, which tells which client made a window. Last: it defines
// min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace murel::app::insert::x11 {

using clipboard::HandOver;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr std::string_view kClipboardTarget = "murel::win::insert";
inline constexpr auto kConvertTimeout = 1000ms;  // one answer (or INCR piece) of another owner
inline constexpr auto kSaveBudget = 3000ms;      // a save begins no new format after this
inline constexpr auto kSaveLimit = 20000ms;      // all of a save, a format's pieces still arriving included
inline constexpr auto kTransferIdle = 5000ms;    // a reader that stopped taking INCR pieces
// A reader of the user's content within this time of its being put back is a clipboard manager.
inline constexpr auto kManagerReadsWithin = 2000ms;
inline constexpr std::size_t kManagersKept = 32;
inline constexpr std::size_t kWatchersKept = 32;
// After a clipboard watcher has read what the text offers, the time it is given to take it in (Wine's
// explorer.exe brings the Windows clipboard in line 1 to 5 ms after it read the targets, on a
// machine loaded 15).
inline constexpr auto kWatcherSettle = 50ms;

// One target this process serves.
struct Entry {
    Atom target = None;
    Atom type = None;
    int format = 8;
    std::shared_ptr<const std::string> bytes;  // 32-bit items as 4 bytes each
    bool text = false;                         // counts as the pasted text once delivered
};

// A client that read from this process: its resource id base, and its process when the server says.
struct Reader {
    XID client = 0;
    std::optional<long> pid;
    Clock::time_point at{};  // when it was given the text
    // Made by the same client or, when both are known, by a client of the same process (a program
    // may read the clipboard through a connection other than its window's).
    bool same_program(const Reader& other) const {
        return client == other.client || (pid && other.pid && *pid == *other.pid);
    }
};

// One selection this thread may own (CLIPBOARD or PRIMARY).
struct Held {
    Atom atom = None;
    std::atomic<std::uint32_t> sequence{0};  // owner changes seen
    // Owned by the clipboard thread.
    std::vector<Entry> offer;
    bool owning = false;
    Time owned_since = CurrentTime;
    Clock::time_point offered_at{};  // when this process took the selection last
    // Under the owner's fetch mutex: the text offered last and who has fetched it.
    std::uint64_t offer_id = 0;
    std::vector<Reader> fetched_by;  // the clients that fetched the text, in order
    // The clients that asked anything of the offer: whether they asked for its targets, and whether
    // they have read that answer (deleted the property it came in).
    struct Asked {
        Reader reader;
        bool targets = false;
        bool read = false;
    };
    std::vector<Asked> asked_by;
    bool lost = true;             // the offer is gone: another owner, or none
    // Programs that look at each new owner's targets by themselves (a mirror of the clipboard:
    // Wine's explorer.exe for the Windows programs), the latest last; those that were taken for one
    // but did not ask for a new offer in time; and watchers that leave the answer unread (its
    // property not deleted), for which the question is enough.
    std::deque<Reader> watchers, not_watchers, answers_left;
};

// An INCR delivery in progress.
struct Transfer {
    Held* held = nullptr;
    Window requestor = None;
    Atom property = None;
    Entry entry;
    std::size_t offset = 0;
    std::uint64_t offer = 0;
    Clock::time_point last;
};

// The targets of a text offer given to a reader, until it has read them.
struct Answer {
    Held* held = nullptr;
    Window requestor = None;
    Atom property = None;
    XID client = 0;
    std::uint64_t offer = 0;
    Clock::time_point at;
};

// A property as read: its type, format and bytes (32-bit items as 4 bytes each).
struct PropertyValue {
    Atom type = None;
    int format = 8;
    std::string bytes;
};

// One conversion this thread asked another owner for.
struct Incoming {
    Atom selection = None;
    Atom target = None;
    bool done = false;
    bool ok = false;
    bool incr = false;
    unsigned pieces = 0;  // INCR pieces read so far
    PropertyValue value;
};

// Latin-1 (STRING) to UTF-8 and back; a character that Latin-1 lacks becomes "?".
std::string latin1_to_utf8(std::string_view bytes);
std::string utf8_to_latin1(std::string_view text);

// Owns, serves and reads the selections on the clipboard thread; the public calls come from any
// thread and wait for it.
class Owner {
public:
    Owner();

    // Runs `body` on the clipboard thread and returns its answer; `fallback()` when there is none.
    // (A function rather than a value: g++ 12 takes a copied empty optional for an uninitialised one.)
    template <class T, class Fallback>
    T call(std::function<T()> body, Fallback fallback) {
        if (!alive_ || gone_) return fallback();
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(body));
        auto answer = task->get_future();
        {
            std::lock_guard lock(calls_mutex_);
            calls_.push_back([task] { (*task)(); });
        }
        char byte = 1;
        [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
        try {
            return answer.get();
        } catch (...) {
            return fallback();
        }
    }

    std::expected<std::uint32_t, ClipboardError> set_text(Selection selection, std::string text);
    std::optional<SavedClipboard> save(Selection selection);
    void restore(Selection selection, SavedClipboard saved, std::string inserted);
    std::uint32_t sequence(Selection selection);
    std::optional<std::string> text(Selection selection);
    HandOver hand_over(std::chrono::milliseconds limit);

    // A fetch after `paste_sent` counts when the program that made `window` or a window embedded in
    // it made it, or a reader that is not a clipboard manager (any fetch when `window` is 0): a
    // clipboard manager that copies each new text is not the window taking its paste.
    clipboard::Fetch wait_for_fetch(Selection selection, unsigned long window, Clock::time_point paste_sent,
                                    Clock::time_point deadline);
    // Returns once every known watcher of the selection has asked for the current offer's targets
    // and read them (deleted the property they came in; the question is enough from a watcher seen
    // leaving them), then gives them kWatcherSettle; or at `deadline` (a watcher that has not asked
    // by then is not waited for again). The programs that have asked for its targets so far are
    // watchers from now on.
    void wait_for_watchers(Selection selection, Clock::time_point deadline);

private:
    Held& held(Selection selection) { return selection == Selection::Primary ? primary_ : clipboard_; }
    Held* held_as(Atom selection) {
        return selection == clipboard_.atom ? &clipboard_ : selection == primary_.atom ? &primary_ : nullptr;
    }
    // The client that made a window: the resource id base its ids share.
    XID client_of(XID id) const { return id & ~display_->resource_mask; }


    // ---- the thread, its calls and the selections it owns (clipboard_x11.cpp) ----
    void run();
    void run_calls();
    void drain();

    // Handles events until `done` says so or the deadline passes; other programs are served meanwhile.
    template <class Done>
    bool pump_until(Clock::time_point deadline, Done done) {
        for (;;) {
            if (gone_) return done();
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
                if (done()) return true;
            }
            if (done()) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left) + 1);
        }
    }

    void handle(XEvent& event);
    void mark_lost(Held& held);

    // A server time stamp, from a zero-length change of a property of our window.
    Time server_time();
    // Owns the selection with `entries` as of `at` (now when none); false when the server refused.
    bool take_ownership(Held& held, std::vector<Entry> entries, std::optional<Time> at = std::nullopt);
    void restore_here(Held& held, SavedClipboard saved, std::string_view inserted);

    // ---- serving other programs (clipboard_serve_x11.cpp) ----
    // The client that made `id` and its process: asked of the server's X-Resource extension (1.2,
    // QueryClientIds), else the window's _NET_WM_PID; no process when neither says.
    Reader reader_of(XID id);
    std::optional<long> client_pid(XID id);
    // Notes that `requestor` has been given the text of `offer`.
    void note_fetched(Held& held, std::uint64_t offer, Window requestor);
    // Notes that `requestor` has been given some of the user's content put back: soon after it was
    // put back, a clipboard manager's read.
    void note_restored_read(const Held& held, Window requestor);
    // Notes that `requestor` asked something (`targets`: the list of targets) of the current offer;
    // asking for the targets of the user's content soon after it was put back makes a watcher.
    void note_asked(Held& held, Window requestor, bool targets);
    // The programs that made `window` and the windows in it (an XEmbed host's embedded programs).
    std::vector<Reader> programs_of(Window window);
    // Under the fetch mutex: remembers a clipboard manager; whether `reader` is one.
    void remember_manager(const Reader& reader);
    bool is_manager(const Reader& reader) const;
    // Under the fetch mutex: remembers a watcher of the selection; `unprompted`: it asked for an
    // offer before its paste key (else the user's content put back, which is not taken from a
    // program that did not ask in time once).
    void remember_watcher(Held& held, const Reader& reader, bool unprompted);
    void write_property(Window requestor, Atom property, const Entry& entry, std::size_t offset, std::size_t count);
    void serve(const XSelectionRequestEvent& request);

    // MULTIPLE (clipboard managers ask so): the requestor's property holds (target, property) pairs;
    // each is served, and a pair that cannot be has its target replaced by None.
    bool serve_multiple(Held& held, Window requestor, Atom pairs_property);

    void send_entry(Held& held, Window requestor, Atom property, const Entry& entry);
    void property_changed(const XPropertyEvent& event);
    void expire_transfers();
    // Stops this connection's PropertyChange selection on `window` once no transfer or answer uses it.
    void stop_watching(Window window);

    // ---- the clipboard manager (clipboard_manager_x11.cpp) ----
    HandOver hand_over_here(std::chrono::milliseconds limit);

    // ---- reading other owners (clipboard_read_x11.cpp) ----
    std::optional<PropertyValue> read_property(Atom property);
    void received(const XSelectionEvent& event);
    void read_incr_piece();

    // Asks the owner for `target` and reads the answer. The owner has `kConvertTimeout` for its answer
    // and then for each further INCR piece, so a large content that keeps coming is read whole on a
    // busy machine; nothing is read past `deadline`.
    std::optional<PropertyValue> convert(const Held& held, Atom target, Clock::time_point deadline);
    std::string atom_name(Atom atom);
    std::optional<SavedClipboard> save_here(const Held& held);
    std::optional<std::string> text_here(const Held& held);
    Display* display_ = nullptr;
    Window window_ = None;
    int fixes_event_ = -1;
    int wake_[2] = {-1, -1};
    bool alive_ = false;
    std::atomic<bool> gone_{false};  // the connection is lost
    std::size_t chunk_ = 65536;
    Atom targets_ = None, timestamp_ = None, multiple_ = None, incr_ = None, utf8_ = None,
         text_ = None, plain_utf8_ = None, receive_ = None, stamp_ = None, manager_ = None, save_targets_ = None,
         save_ = None, atom_pair_ = None, net_wm_pid_ = None;
    int resource_opcode_ = 0;  // the X-Resource extension's, 0 without it
    std::vector<Atom> skipped_;
    std::mutex calls_mutex_;
    std::deque<std::function<void()>> calls_;
    std::mutex fetch_mutex_;
    std::condition_variable fetch_changed_;
    std::deque<Reader> managers_;  // under the fetch mutex: clipboard managers seen, the latest last
    Held clipboard_, primary_;

    // Owned by the clipboard thread.
    std::vector<Transfer> transfers_;
    std::vector<Answer> answers_;
    Incoming* incoming_ = nullptr;
    std::optional<Time> stamp_time_;
    std::optional<bool> saved_by_manager_;
};

}  // namespace murel::app::insert::x11
