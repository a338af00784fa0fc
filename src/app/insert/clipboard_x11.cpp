// The CLIPBOARD and PRIMARY selections of this process. One thread, "murel-clipboard", with its own
// connection and an unmapped window, owns a selection when this program has put something on it,
// answers other programs' requests (large blocks in INCR pieces), reads what other owners offer
// (INCR included, 64 MiB a target), and counts each selection's owner changes through XFixes as its
// sequence number. Other threads hand it calls through a queue and a wake pipe and wait for the answer.
// Without a display, or when the thread cannot start, writing fails with an error and everything
// else answers "nothing there". At quit, what this process still serves is handed to the desktop's
// clipboard manager (the freedesktop CLIPBOARD_MANAGER save request), so the user's clipboard
// outlives the program.
#include "app/insert/x11.h"

#include "common/log.h"
#include "common/thread.h"
#include "common/utf.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

// For the connection's resource id mask, which tells which client made a window. Last: it defines
// min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace murel::app::insert::x11 {

namespace {

using clipboard::HandOver;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "murel::win::insert";
constexpr auto kConvertTimeout = 1000ms;  // one answer (or INCR piece) of another owner
constexpr auto kSaveBudget = 3000ms;      // a save begins no new format after this
constexpr auto kSaveLimit = 20000ms;      // all of a save, a format's pieces still arriving included
constexpr auto kTransferIdle = 5000ms;    // a reader that stopped taking INCR pieces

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
    // Under the owner's fetch mutex: the text offered last and who has fetched it.
    std::uint64_t offer_id = 0;
    std::vector<Reader> fetched_by;  // the clients that fetched the text
    bool lost = true;             // the offer is gone: another owner, or none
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

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) append_utf8(out, c);
    return out;
}

std::string utf8_to_latin1(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    }
    return out;
}

class Owner {
public:
    Owner() {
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

    std::expected<std::uint32_t, ClipboardError> set_text(Selection selection, std::string text) {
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

    std::optional<SavedClipboard> save(Selection selection) {
        Held& held = this->held(selection);
        return call<std::optional<SavedClipboard>>([this, &held] { return save_here(held); },
                                                   [] { return std::optional<SavedClipboard>(); });
    }

    void restore(Selection selection, SavedClipboard saved, std::string inserted) {
        Held& held = this->held(selection);
        call<bool>(
            [this, &held, saved = std::move(saved), inserted = std::move(inserted)]() mutable {
                restore_here(held, std::move(saved), inserted);
                return true;
            },
            [] { return false; });
    }

    std::uint32_t sequence(Selection selection) {
        Held& held = this->held(selection);
        return call<std::uint32_t>(
            [this, &held] {
                XSync(display_, False);
                drain();
                return held.sequence.load();
            },
            [&held] { return held.sequence.load(); });
    }

    std::optional<std::string> text(Selection selection) {
        Held& held = this->held(selection);
        return call<std::optional<std::string>>([this, &held] { return text_here(held); },
                                                [] { return std::optional<std::string>(); });
    }

    HandOver hand_over(std::chrono::milliseconds limit) {
        if (!alive_ || gone_) return HandOver::NotOwner;
        return call<HandOver>([this, limit] { return hand_over_here(limit); }, [] { return HandOver::NotOwner; });
    }

    // A fetch counts when the program that made `window` made it (any fetch when `window` is 0): a
    // clipboard manager that copies each new text is not the window taking its paste.
    bool wait_for_fetch(Selection selection, unsigned long window, Clock::time_point deadline) {
        Held& held = this->held(selection);
        std::optional<Reader> target;
        if (window != 0)
            target = call<std::optional<Reader>>([this, window] { return std::optional(reader_of(window)); },
                                                 [] { return std::optional<Reader>(); });
        std::unique_lock lock(fetch_mutex_);
        auto offer = held.offer_id;
        auto taken = [&] {
            return std::any_of(held.fetched_by.begin(), held.fetched_by.end(),
                               [&](const Reader& reader) { return window == 0 || (target && reader.same_program(*target)); });
        };
        // Another owner took the selection: whether the window read it from there cannot be told.
        fetch_changed_.wait_until(lock, deadline, [&] { return taken() || held.lost || held.offer_id != offer; });
        return taken() || held.lost || held.offer_id != offer;
    }

private:
    Held& held(Selection selection) { return selection == Selection::Primary ? primary_ : clipboard_; }
    Held* held_as(Atom selection) {
        return selection == clipboard_.atom ? &clipboard_ : selection == primary_.atom ? &primary_ : nullptr;
    }
    // The client that made a window: the resource id base its ids share.
    XID client_of(XID id) const { return id & ~display_->resource_mask; }

    // The client that made `id` and its process: asked of the server's X-Resource extension (1.2,
    // QueryClientIds), else the window's _NET_WM_PID; no process when neither says.
    Reader reader_of(XID id) {
        // Not kept: the server gives a closed client's id base to the next one.
        Reader reader{client_of(id), client_pid(id)};
        if (!reader.pid) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, id, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                   &data) == Success &&
                data && type == XA_CARDINAL && format == 32 && count == 1)
                reader.pid = *reinterpret_cast<long*>(data);
            if (data) XFree(data);
        }
        return reader;
    }

    std::optional<long> client_pid(XID id) {
        if (resource_opcode_ == 0) return std::nullopt;
        // The request and reply as the extension's protocol gives them (no client library needed).
        struct QueryClientIds {
            CARD8 major, minor;
            CARD16 length;
            CARD32 specs, client, mask;
        };
        constexpr CARD8 kQueryClientIds = 4;
        constexpr CARD32 kPidMask = 2;
        std::optional<long> pid;
        LockDisplay(display_);
        auto* request = static_cast<QueryClientIds*>(_XGetRequest(display_, static_cast<CARD8>(resource_opcode_),
                                                                   sizeof(QueryClientIds)));
        request->minor = kQueryClientIds;
        request->specs = 1;
        request->client = static_cast<CARD32>(id);
        request->mask = kPidMask;
        xReply reply;
        if (_XReply(display_, &reply, 0, xFalse)) {
            std::vector<CARD32> words(reply.generic.length);
            if (!words.empty()) _XRead(display_, reinterpret_cast<char*>(words.data()), static_cast<long>(words.size() * 4));
            // Each id: the client and mask asked for, the value's length in bytes, the value.
            for (std::size_t i = 0; i + 3 <= words.size();) {
                const CARD32 mask = words[i + 1], bytes = words[i + 2];
                if ((mask & kPidMask) && bytes == 4 && i + 3 < words.size()) pid = static_cast<long>(words[i + 3]);
                i += 3 + bytes / 4;
            }
        }
        UnlockDisplay(display_);
        if (display_->synchandler) (*display_->synchandler)(display_);
        return pid;
    }

    // ---- the thread ----
    void run() {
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
            if (::poll(fds, 2, transfers_.empty() ? -1 : 1000) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) {
                char buffer[64];
                while (::read(wake_[0], buffer, sizeof buffer) > 0) {
                }
            }
        }
    }

    void run_calls() {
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

    void drain() {
        while (!gone_ && XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
        }
    }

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

    void handle(XEvent& event) {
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

    void mark_lost(Held& held) {
        std::lock_guard lock(fetch_mutex_);
        held.lost = true;
        fetch_changed_.notify_all();
    }

    void note_fetched(Held& held, std::uint64_t offer, Window requestor) {
        Reader reader = reader_of(requestor);
        std::lock_guard lock(fetch_mutex_);
        if (offer == held.offer_id) held.fetched_by.push_back(reader);
        fetch_changed_.notify_all();
    }

    // A server time stamp, from a zero-length change of a property of our window.
    Time server_time() {
        stamp_time_.reset();
        XChangeProperty(display_, window_, stamp_, XA_STRING, 8, PropModeAppend, nullptr, 0);
        pump_until(Clock::now() + kConvertTimeout, [&] { return stamp_time_.has_value(); });
        return stamp_time_.value_or(CurrentTime);
    }

    bool take_ownership(Held& held, std::vector<Entry> entries, std::optional<Time> at = std::nullopt) {
        const Time time = at ? *at : server_time();
        {
            std::lock_guard lock(fetch_mutex_);
            ++held.offer_id;
            held.fetched_by.clear();
            held.lost = false;
        }
        held.offer = std::move(entries);
        held.owned_since = time;
        XSetSelectionOwner(display_, held.atom, window_, time);
        held.owning = XGetSelectionOwner(display_, held.atom) == window_;
        if (!held.owning) {
            held.offer.clear();
            mark_lost(held);
        }
        if (fixes_event_ < 0 && held.owning) ++held.sequence;
        return held.owning;
    }

    // ---- serving other programs ----
    void write_property(Window requestor, Atom property, const Entry& entry, std::size_t offset, std::size_t count) {
        const auto* data = reinterpret_cast<const unsigned char*>(entry.bytes->data() + offset);
        if (entry.format == 32) {
            // Xlib takes 32-bit items as longs.
            std::vector<long> items(count / 4);
            for (std::size_t i = 0; i < items.size(); ++i) {
                std::uint32_t v;
                std::memcpy(&v, data + 4 * i, 4);
                items[i] = static_cast<long>(v);
            }
            XChangeProperty(display_, requestor, property, entry.type, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
        } else {
            int unit = entry.format / 8;
            XChangeProperty(display_, requestor, property, entry.type, entry.format, PropModeReplace, data,
                            static_cast<int>(count / unit));
        }
    }

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display_;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        Atom property = request.property == None ? request.target : request.property;
        Held* held = held_as(request.selection);
        if (held && held->owning && request.owner == window_) {
            if (request.target == targets_) {
                std::vector<long> list{static_cast<long>(targets_), static_cast<long>(timestamp_)};
                for (const auto& entry : held->offer) list.push_back(static_cast<long>(entry.target));
                XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
                reply.property = property;
            } else if (request.target == multiple_ && request.property != None) {
                if (serve_multiple(*held, request.requestor, request.property)) reply.property = property;
            } else if (request.target == timestamp_) {
                long time = static_cast<long>(held->owned_since);
                XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&time), 1);
                reply.property = property;
            } else {
                auto found = std::find_if(held->offer.begin(), held->offer.end(),
                                          [&](const Entry& e) { return e.target == request.target; });
                if (found != held->offer.end()) {
                    send_entry(*held, request.requestor, property, *found);
                    reply.property = property;
                }
            }
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    // MULTIPLE (clipboard managers ask so): the requestor's property holds (target, property) pairs;
    // each is served, and a pair that cannot be has its target replaced by None.
    bool serve_multiple(Held& held, Window requestor, Atom pairs_property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, requestor, pairs_property, 0, 4096, False, AnyPropertyType, &type, &format,
                               &count, &after, &data) != Success)
            return false;
        if (!data || format != 32 || count % 2 != 0) {
            if (data) XFree(data);
            return false;
        }
        std::vector<long> pairs(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        XFree(data);
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            auto target = static_cast<Atom>(pairs[i]);
            auto property = static_cast<Atom>(pairs[i + 1]);
            auto found = std::find_if(held.offer.begin(), held.offer.end(),
                                      [&](const Entry& e) { return e.target == target; });
            if (found == held.offer.end() || property == None) {
                pairs[i] = None;
                continue;
            }
            send_entry(held, requestor, property, *found);
        }
        XChangeProperty(display_, requestor, pairs_property, type == None ? atom_pair_ : type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        return true;
    }

    // ---- the clipboard manager ----
    HandOver hand_over_here(std::chrono::milliseconds limit) {
        if (!clipboard_.owning || clipboard_.offer.empty()) return HandOver::NotOwner;
        if (XGetSelectionOwner(display_, manager_) == None) return HandOver::NoManager;
        // The targets to keep, as the save request names them.
        std::vector<long> targets;
        for (const auto& entry : clipboard_.offer) targets.push_back(static_cast<long>(entry.target));
        XChangeProperty(display_, window_, save_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
        Time time = server_time();
        saved_by_manager_.reset();
        XConvertSelection(display_, manager_, save_targets_, save_, window_, time);
        XFlush(display_);
        // The manager copies the targets from us meanwhile: keep serving until it answers.
        pump_until(Clock::now() + limit, [&] { return saved_by_manager_.has_value(); });
        if (!saved_by_manager_) return HandOver::NoAnswer;
        return *saved_by_manager_ ? HandOver::Saved : HandOver::Refused;
    }

    void send_entry(Held& held, Window requestor, Atom property, const Entry& entry) {
        std::uint64_t offer;
        {
            std::lock_guard lock(fetch_mutex_);
            offer = held.offer_id;
        }
        std::size_t size = entry.bytes->size();
        if (size <= chunk_) {
            write_property(requestor, property, entry, 0, size);
            if (entry.text) note_fetched(held, offer, requestor);
            return;
        }
        // Too large for one request: announce the size and hand it over piece by piece, each time
        // the reader deletes the property.
        XSelectInput(display_, requestor, PropertyChangeMask);
        long length = static_cast<long>(size);
        XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&length), 1);
        transfers_.push_back({&held, requestor, property, entry, 0, offer, Clock::now()});
    }

    void property_changed(const XPropertyEvent& event) {
        if (event.window == window_) {
            if (event.atom == stamp_ && event.state == PropertyNewValue) stamp_time_ = event.time;
            if (event.atom == receive_ && event.state == PropertyNewValue && incoming_ && incoming_->incr)
                read_incr_piece();
            return;
        }
        if (event.state != PropertyDelete) return;
        auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return t.requestor == event.window && t.property == event.atom;
        });
        if (transfer == transfers_.end()) return;
        std::size_t size = transfer->entry.bytes->size();
        std::size_t count = std::min(chunk_, size - transfer->offset);
        write_property(transfer->requestor, transfer->property, transfer->entry, transfer->offset, count);
        transfer->offset += count;
        transfer->last = Clock::now();
        if (count == 0) {  // the closing empty piece has gone out
            if (transfer->entry.text) note_fetched(*transfer->held, transfer->offer, transfer->requestor);
            Window requestor = transfer->requestor;
            transfers_.erase(transfer);
            if (std::none_of(transfers_.begin(), transfers_.end(),
                             [&](const Transfer& t) { return t.requestor == requestor; }))
                XSelectInput(display_, requestor, NoEventMask);
        }
        XFlush(display_);
    }

    void expire_transfers() {
        auto now = Clock::now();
        std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > kTransferIdle; });
    }

    // ---- reading other owners ----
    std::optional<PropertyValue> read_property(Atom property) {
        PropertyValue value;
        long offset = 0;
        for (;;) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, window_, property, offset, 1L << 20, True, AnyPropertyType, &type,
                                   &format, &count, &after, &data) != Success)
                return std::nullopt;
            if (type == None) {
                if (data) XFree(data);
                return std::nullopt;
            }
            value.type = type;
            value.format = format;
            if (format == 32) {
                const long* items = reinterpret_cast<const long*>(data);
                for (unsigned long i = 0; i < count; ++i) {
                    auto v = static_cast<std::uint32_t>(items[i]);
                    value.bytes.append(reinterpret_cast<const char*>(&v), 4);
                }
                offset += static_cast<long>(count);
            } else {
                std::size_t bytes = count * static_cast<std::size_t>(format / 8);
                value.bytes.append(reinterpret_cast<const char*>(data), bytes);
                offset += static_cast<long>(bytes / 4);
            }
            XFree(data);
            if (value.bytes.size() > MAX_SAVED_BLOCK) return std::nullopt;
            if (after == 0) return value;
        }
    }

    void received(const XSelectionEvent& event) {
        if (!incoming_ || event.requestor != window_ || event.selection != incoming_->selection ||
            event.target != incoming_->target)
            return;
        if (event.property == None) {
            incoming_->done = true;
            return;
        }
        auto value = read_property(event.property);
        if (!value) {
            incoming_->done = true;
            return;
        }
        if (value->type == incr_) {
            incoming_->incr = true;  // reading deleted the property: the owner sends the pieces now
            return;
        }
        incoming_->value = std::move(*value);
        incoming_->ok = true;
        incoming_->done = true;
    }

    void read_incr_piece() {
        auto piece = read_property(receive_);
        if (!piece) {
            incoming_->done = true;
            return;
        }
        if (piece->bytes.empty()) {
            incoming_->ok = true;
            incoming_->done = true;
            return;
        }
        ++incoming_->pieces;
        incoming_->value.type = piece->type;
        incoming_->value.format = piece->format;
        incoming_->value.bytes += piece->bytes;
        if (incoming_->value.bytes.size() > MAX_SAVED_BLOCK) incoming_->done = true;  // too large: skipped
    }

    // Asks the owner for `target` and reads the answer. The owner has `kConvertTimeout` for its answer
    // and then for each further INCR piece, so a large content that keeps coming is read whole on a
    // busy machine; nothing is read past `deadline`.
    std::optional<PropertyValue> convert(const Held& held, Atom target, Clock::time_point deadline) {
        Incoming incoming;
        incoming.selection = held.atom;
        incoming.target = target;
        XDeleteProperty(display_, window_, receive_);
        incoming_ = &incoming;
        XConvertSelection(display_, held.atom, target, receive_, window_, CurrentTime);
        bool finished = false;
        for (;;) {
            const bool incr = incoming.incr;
            const unsigned pieces = incoming.pieces;
            bool moved = pump_until(std::min(deadline, Clock::now() + kConvertTimeout), [&] {
                return incoming.done || incoming.incr != incr || incoming.pieces != pieces;
            });
            finished = incoming.done;
            if (finished || !moved) break;
        }
        incoming_ = nullptr;
        if (!finished || !incoming.ok) {
            XDeleteProperty(display_, window_, receive_);
            return std::nullopt;
        }
        return std::move(incoming.value);
    }

    std::string atom_name(Atom atom) {
        char* name = XGetAtomName(display_, atom);
        std::string out = name ? name : "";
        if (name) XFree(name);
        return out;
    }

    std::optional<SavedClipboard> save_here(const Held& held) {
        Window owner = XGetSelectionOwner(display_, held.atom);
        if (owner == None) return SavedClipboard{};
        SavedClipboard saved;
        if (owner == window_) {
            for (const auto& entry : held.offer)
                saved.push_back({0, atom_name(entry.target), atom_name(entry.type), entry.format, *entry.bytes});
            return saved;
        }
        const auto start = Clock::now();
        const auto deadline = start + kSaveBudget, limit = start + kSaveLimit;
        auto list = convert(held, targets_, deadline);
        if (!list || list->format != 32) return std::nullopt;
        std::vector<Atom> targets;
        for (std::size_t i = 0; i + 4 <= list->bytes.size(); i += 4) {
            std::uint32_t v;
            std::memcpy(&v, list->bytes.data() + i, 4);
            Atom target = v;
            if (target == None || std::find(skipped_.begin(), skipped_.end(), target) != skipped_.end() ||
                std::find(targets.begin(), targets.end(), target) != targets.end())
                continue;
            targets.push_back(target);
        }
        for (Atom target : targets) {
            if (Clock::now() >= deadline) {
                log::info(kTarget, "clipboard owner answers slowly; saved {} of {} formats", saved.size(),
                          targets.size());
                break;
            }
            auto value = convert(held, target, limit);
            if (!value || value->bytes.empty() || value->bytes.size() > MAX_SAVED_BLOCK) continue;
            saved.push_back({0, atom_name(target), atom_name(value->type), value->format, std::move(value->bytes)});
        }
        return saved;
    }

    void restore_here(Held& held, SavedClipboard saved, std::string_view inserted) {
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

    std::optional<std::string> text_here(const Held& held) {
        Window owner = XGetSelectionOwner(display_, held.atom);
        if (owner == None) return std::nullopt;
        if (owner == window_) {
            for (Atom wanted : {utf8_, Atom(XA_STRING)})
                for (const auto& entry : held.offer)
                    if (entry.target == wanted)
                        return wanted == utf8_ ? *entry.bytes : latin1_to_utf8(*entry.bytes);
            return std::nullopt;
        }
        if (auto value = convert(held, utf8_, Clock::now() + kConvertTimeout)) return lossy_utf8(value->bytes);
        if (auto value = convert(held, XA_STRING, Clock::now() + kConvertTimeout))
            return latin1_to_utf8(value->bytes);
        return std::nullopt;
    }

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
    Held clipboard_, primary_;

    // Owned by the clipboard thread.
    std::vector<Transfer> transfers_;
    Incoming* incoming_ = nullptr;
    std::optional<Time> stamp_time_;
    std::optional<bool> saved_by_manager_;
};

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
bool wait_for_fetch(Selection selection, unsigned long window, std::chrono::steady_clock::time_point deadline) {
    return owner().wait_for_fetch(selection, window, deadline);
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
    // The save of the user's clipboard, the write (which asks the server's time), and then either the
    // restore (the server's time again) or, when the clipboard changed meanwhile, its text read back
    // (UTF-8, else Latin-1).
    using x11::kConvertTimeout;
    return x11::kSaveLimit + kConvertTimeout + 2 * kConvertTimeout;
}

}  // namespace murel::app::insert
