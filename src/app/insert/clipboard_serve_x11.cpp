// Serving the selections this process owns: TARGETS, TIMESTAMP, MULTIPLE and the offered targets,
// a block larger than one request in INCR pieces as the reader deletes each, and which program
// took the text (its client, and its process as the X-Resource extension tells).
#include "app/insert/clipboard_x11.h"

#include "common/log.h"

#include <algorithm>
#include <cstring>

namespace murel::app::insert::x11 {

namespace {
// Log target for this file's messages.
constexpr std::string_view kTarget = kClipboardTarget;
}  // namespace

// The client that made `id` and its process: asked of the server's X-Resource extension (1.2,
// QueryClientIds), else the window's _NET_WM_PID; no process when neither says.
Reader Owner::reader_of(XID id) {
    // Not kept: the server gives a closed client's id base to the next one.
    Reader reader{client_of(id), client_pid(id)};
    // Falls back to the window's _NET_WM_PID, taken only when it is exactly one 32-bit CARDINAL.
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

// A zero opcode means the X-Resource extension was not found, so no process can be asked for. The
// request is built and its reply read by hand while the display is locked.
std::optional<long> Owner::client_pid(XID id) {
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
    // _XGetRequest fills in the major opcode and the length from the size given. The single spec
    // names the client owning `id`, and asks only for its local process id.
    request->minor = kQueryClientIds;
    request->specs = 1;
    request->client = static_cast<CARD32>(id);
    request->mask = kPidMask;
    xReply reply;
    // The reply's length field counts the 4-byte words that follow, and all of them are read so
    // the connection stays in step.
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
    // Runs the synchronous-mode handler after unlocking, as Xlib's own request wrappers do.
    if (display_->synchandler) (*display_->synchandler)(display_);
    return pid;
}

// `offer` is the offer id taken when serving began. A transfer that ends after the offer was
// replaced is not credited to the new one. Waiters on fetch_changed_ are woken either way.
void Owner::note_fetched(Held& held, std::uint64_t offer, Window requestor) {
    Reader reader = reader_of(requestor);
    reader.at = Clock::now();
    std::lock_guard lock(fetch_mutex_);
    if (offer == held.offer_id) held.fetched_by.push_back(reader);
    fetch_changed_.notify_all();
}

void Owner::note_restored_read(const Held& held, Window requestor) {
    // A read of a restored (non-text) offer counts as a clipboard manager only within
    // kManagerReadsWithin of the offer being made.
    if (Clock::now() - held.offered_at > kManagerReadsWithin) return;
    Reader reader = reader_of(requestor);
    reader.at = Clock::now();
    std::lock_guard lock(fetch_mutex_);
    remember_manager(reader);
}

void Owner::note_asked(Held& held, Window requestor, bool targets) {
    Reader reader = reader_of(requestor);
    reader.at = Clock::now();
    // An offer that is empty, or whose first entry is not text, counts as restored rather than
    // freshly inserted.
    const bool restored = held.offer.empty() || !held.offer.front().text;
    std::lock_guard lock(fetch_mutex_);
    // Once per client (a program may poll the targets).
    auto known = std::find_if(held.asked_by.begin(), held.asked_by.end(),
                              [&](const Held::Asked& a) { return a.reader.client == reader.client; });
    if (known == held.asked_by.end())
        held.asked_by.push_back({reader, targets, false});
    else
        known->targets = known->targets || targets;
    // Only a TARGETS request, on a restored offer and within the window, marks the reader as a
    // watcher.
    if (targets && restored && reader.at - held.offered_at <= kManagerReadsWithin) remember_watcher(held, reader, false);
    fetch_changed_.notify_all();
}

// Lists the program that owns `window` first, then each other client whose window lies inside it.
// The search is breadth first and stops at 512 windows.
std::vector<Reader> Owner::programs_of(Window window) {
    std::vector<Reader> programs{reader_of(window)};
    // The windows inside it, breadth first, a bounded number (a host has few).
    constexpr std::size_t kMostWindows = 512;
    std::vector<Window> queue{window};
    for (std::size_t i = 0; i < queue.size() && queue.size() < kMostWindows; ++i) {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, queue[i], &root, &parent, &children, &count)) continue;
        for (unsigned int c = 0; c < count && queue.size() < kMostWindows; ++c) {
            queue.push_back(children[c]);
            // Another client's window inside this one: an embedded program.
            if (std::none_of(programs.begin(), programs.end(),
                             [&](const Reader& r) { return r.client == client_of(children[c]); }))
                programs.push_back(reader_of(children[c]));
        }
        if (children) XFree(children);
    }
    return programs;
}

// Both `offset` and `count` are in bytes. For format 32 they are repacked into longs, as Xlib
// expects, so `count` 8 gives two items.
void Owner::write_property(Window requestor, Atom property, const Entry& entry, std::size_t offset, std::size_t count) {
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

// The reply starts as a refusal (property None) and is filled in only for a known target. It is
// sent whatever the outcome, so the requestor is never left waiting.
void Owner::serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // A requestor that names no property gets the answer in a property named after the target.
    Atom property = request.property == None ? request.target : request.property;
    Held* held = held_as(request.selection);
    // Answers only while this process still owns the selection with this window; otherwise the
    // refusal goes out.
    if (held && held->owning && request.owner == window_) {
        note_asked(*held, request.requestor, request.target == targets_);
        if (request.target == targets_) {
            // The list starts with TARGETS and TIMESTAMP, then adds each offered target in offer
            // order.
            std::vector<long> list{static_cast<long>(targets_), static_cast<long>(timestamp_)};
            for (const auto& entry : held->offer) list.push_back(static_cast<long>(entry.target));
            // When a text offer's targets have been read is seen from the property's deletion: a
            // program that keeps a copy of the clipboard has it in line soon after.
            if (!held->offer.empty() && held->offer.front().text) {
                // The offer id is read under fetch_mutex_ because fetch records are read and
                // updated under that lock.
                XSelectInput(display_, request.requestor, PropertyChangeMask);
                std::uint64_t offer;
                {
                    std::lock_guard lock(fetch_mutex_);
                    offer = held->offer_id;
                }
                answers_.push_back(
                    {held, request.requestor, property, client_of(request.requestor), offer, Clock::now()});
            }
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
            reply.property = property;
        } else if (request.target == multiple_ && request.property != None) {
            if (serve_multiple(*held, request.requestor, request.property)) reply.property = property;
        } else if (request.target == timestamp_) {
            // TIMESTAMP answers with the time ownership was taken, as one 32-bit INTEGER.
            long time = static_cast<long>(held->owned_since);
            XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&time), 1);
            reply.property = property;
        } else {
            auto found = std::find_if(held->offer.begin(), held->offer.end(),
                                      [&](const Entry& e) { return e.target == request.target; });
            // An unknown target leaves the property None, which the requestor reads as a refusal.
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
bool Owner::serve_multiple(Held& held, Window requestor, Atom pairs_property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 4096 32-bit units of pairs without deleting them; the same property is rewritten
    // with the result below.
    if (XGetWindowProperty(display_, requestor, pairs_property, 0, 4096, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success)
        return false;
    // Only an even count of 32-bit items can form pairs; anything else refuses the whole MULTIPLE
    // request.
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
    // The updated pairs are written back with their original type, or ATOM_PAIR when no type was
    // given.
    XChangeProperty(display_, requestor, pairs_property, type == None ? atom_pair_ : type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    return true;
}

// A value that fits in chunk_ is written at once. A larger one is announced as INCR with its size
// in bytes, and a transfer record then hands it over in property_changed.
void Owner::send_entry(Held& held, Window requestor, Atom property, const Entry& entry) {
    std::uint64_t offer;
    {
        std::lock_guard lock(fetch_mutex_);
        offer = held.offer_id;
    }
    std::size_t size = entry.bytes->size();
    if (size <= chunk_) {
        write_property(requestor, property, entry, 0, size);
        // A text entry counts as fetched; any other entry belongs to a restored offer and may mark
        // a clipboard manager.
        if (entry.text)
            note_fetched(held, offer, requestor);
        else
            note_restored_read(held, requestor);
        return;
    }
    // Too large for one request: announce the size and hand it over piece by piece, each time
    // the reader deletes the property.
    XSelectInput(display_, requestor, PropertyChangeMask);
    long length = static_cast<long>(size);
    XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&length), 1);
    // The offset starts at 0. The first piece goes out only when the reader deletes the INCR
    // announcement.
    transfers_.push_back({&held, requestor, property, entry, 0, offer, Clock::now()});
}

// Events on our own window concern reading: the stamp property's new value gives a server time,
// and receive_ carries INCR pieces in. Deletions on other windows drive serving, as a read TARGETS
// list or the next outgoing piece.
void Owner::property_changed(const XPropertyEvent& event) {
    if (event.window == window_) {
        if (event.atom == stamp_ && event.state == PropertyNewValue) stamp_time_ = event.time;
        if (event.atom == receive_ && event.state == PropertyNewValue && incoming_ && incoming_->incr)
            read_incr_piece();
        return;
    }
    if (event.state != PropertyDelete) return;
    auto answer = std::find_if(answers_.begin(), answers_.end(), [&](const Answer& a) {
        return a.requestor == event.window && a.property == event.atom;
    });
    if (answer != answers_.end()) {
        {
            std::lock_guard lock(fetch_mutex_);
            Held& held = *answer->held;
            // Marks as read only the clients that asked for this same offer; a list served for a
            // replaced offer changes nothing.
            if (answer->offer == held.offer_id)
                for (auto& asked : held.asked_by)
                    if (asked.reader.client == answer->client) asked.read = true;
            fetch_changed_.notify_all();
        }
        const Window window = answer->requestor;
        answers_.erase(answer);
        // The answer is erased first, so stop_watching sees only what still needs this window.
        stop_watching(window);
        XFlush(display_);
        return;
    }
    auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
        return t.requestor == event.window && t.property == event.atom;
    });
    if (transfer == transfers_.end()) return;
    std::size_t size = transfer->entry.bytes->size();
    // Once the offset reaches the size the count is 0, and an empty property is written, which
    // ends INCR. With a size of 250,000 and chunk_ of 100,000, the pieces are 100,000, 100,000,
    // 50,000 and 0.
    std::size_t count = std::min(chunk_, size - transfer->offset);
    write_property(transfer->requestor, transfer->property, transfer->entry, transfer->offset, count);
    transfer->offset += count;
    transfer->last = Clock::now();
    if (count == 0) {  // the closing empty piece has gone out
        if (transfer->entry.text) note_fetched(*transfer->held, transfer->offer, transfer->requestor);
        Window requestor = transfer->requestor;
        transfers_.erase(transfer);
        stop_watching(requestor);
    }
    XFlush(display_);
}

// Drops transfers and pending TARGETS answers idle longer than kTransferIdle, so a reader that
// vanished does not pin them. Event selection is cleared on the windows of the expired answers.
void Owner::expire_transfers() {
    auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > kTransferIdle; });
    std::vector<Window> windows;
    std::erase_if(answers_, [&](const Answer& a) {
        if (now - a.at <= kTransferIdle) return false;
        windows.push_back(a.requestor);
        return true;
    });
    for (Window window : windows) stop_watching(window);
}

void Owner::stop_watching(Window window) {
    // One requestor may have a transfer and an answer at once, so its events stay selected while
    // any record still names it.
    if (std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == window; }) ||
        std::any_of(answers_.begin(), answers_.end(), [&](const Answer& a) { return a.requestor == window; }))
        return;
    XSelectInput(display_, window, NoEventMask);
}

}  // namespace murel::app::insert::x11
