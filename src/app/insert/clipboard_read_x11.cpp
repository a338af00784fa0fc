// Reading what another owner of a selection offers: its TARGETS, then each target (INCR pieces
// included, 64 MiB a target, with a time limit for each answer and piece) to save the user's
// clipboard, or its text.
#include "app/insert/clipboard_x11.h"

#include "common/log.h"
#include "common/utf.h"

#include <algorithm>
#include <cstring>

namespace murel::app::insert::x11 {

namespace {
// Log target for this file's messages.
constexpr std::string_view kTarget = kClipboardTarget;
}  // namespace

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    // Each byte is taken as the code point of the same value, so 0xE9 becomes the two bytes C3 A9.
    for (unsigned char c : bytes) append_utf8(out, c);
    return out;
}

std::string utf8_to_latin1(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // next_code_point advances `i`. Any code point above 0xFF has no Latin-1 form and becomes
        // '?', so "€" is written as "?".
        const char32_t cp = next_code_point(text, i);
        out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    }
    return out;
}

// Reads a whole property from this window in pieces. Xlib counts offset and length in 32-bit
// units, so each call asks for up to 4 MiB. Nothing is returned on a failed call, a missing
// property, or a value over MAX_SAVED_BLOCK.
std::optional<PropertyValue> Owner::read_property(Atom property) {
    PropertyValue value;
    long offset = 0;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Delete is True, so the server removes the property once the read reaches its end. For
        // INCR, that deletion is what asks the sender for the next piece.
        if (XGetWindowProperty(display_, window_, property, offset, 1L << 20, True, AnyPropertyType, &type,
                               &format, &count, &after, &data) != Success)
            return std::nullopt;
        if (type == None) {
            if (data) XFree(data);
            return std::nullopt;
        }
        value.type = type;
        value.format = format;
        // Xlib hands format-32 items back as longs; each is narrowed to 4 bytes so the stored
        // value has the wire size whatever the width of long.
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
            // The offset stays in 32-bit units: 4,194,304 bytes of format 8 advance it by
            // 1,048,576.
            offset += static_cast<long>(bytes / 4);
        }
        XFree(data);
        if (value.bytes.size() > MAX_SAVED_BLOCK) return std::nullopt;
        if (after == 0) return value;
    }
}

void Owner::received(const XSelectionEvent& event) {
    // Notifications for another window, selection or target belong to some other request and are
    // dropped.
    if (!incoming_ || event.requestor != window_ || event.selection != incoming_->selection ||
        event.target != incoming_->target)
        return;
    // A None property is the owner refusing the conversion; done without ok makes convert return
    // nothing.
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

// Called from property_changed each time the INCR sender writes a new piece. An empty piece is the
// end of the transfer and the only way it finishes with ok.
void Owner::read_incr_piece() {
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
    // Over the limit the transfer is marked done without ok, so convert discards everything
    // gathered.
    if (incoming_->value.bytes.size() > MAX_SAVED_BLOCK) incoming_->done = true;  // too large: skipped
}

// Asks the owner for `target` and reads the answer. The owner has `kConvertTimeout` for its answer
// and then for each further INCR piece, so a large content that keeps coming is read whole on a
// busy machine; nothing is read past `deadline`.
std::optional<PropertyValue> Owner::convert(const Held& held, Atom target, Clock::time_point deadline) {
    // `incoming` lives on this stack frame; `incoming_` points at it only until it is reset below,
    // before every return, so later events never touch a dead object.
    Incoming incoming;
    incoming.selection = held.atom;
    incoming.target = target;
    // Clears what an earlier, abandoned conversion may have left on the receiving property, so the
    // answer read is this one.
    XDeleteProperty(display_, window_, receive_);
    incoming_ = &incoming;
    XConvertSelection(display_, held.atom, target, receive_, window_, CurrentTime);
    bool finished = false;
    for (;;) {
        const bool incr = incoming.incr;
        const unsigned pieces = incoming.pieces;
        // Each round gets a fresh kConvertTimeout window, capped by `deadline`, and ends early on
        // any progress: done, the switch to INCR, or a new piece. A pump that returns with no
        // progress ends the read.
        bool moved = pump_until(std::min(deadline, Clock::now() + kConvertTimeout), [&] {
            return incoming.done || incoming.incr != incr || incoming.pieces != pieces;
        });
        finished = incoming.done;
        if (finished || !moved) break;
    }
    incoming_ = nullptr;
    // Clears any half-read piece so it is not taken for the next conversion's answer.
    if (!finished || !incoming.ok) {
        XDeleteProperty(display_, window_, receive_);
        return std::nullopt;
    }
    return std::move(incoming.value);
}

std::string Owner::atom_name(Atom atom) {
    char* name = XGetAtomName(display_, atom);
    // An atom the server cannot name gives an empty string.
    std::string out = name ? name : "";
    if (name) XFree(name);
    return out;
}

// With no owner there is nothing to save, so an empty list is a success. Our own offer is copied
// straight from memory. For another owner, each target is fetched in turn, and nothing is returned
// only when its TARGETS list cannot be read.
std::optional<SavedClipboard> Owner::save_here(const Held& held) {
    Window owner = XGetSelectionOwner(display_, held.atom);
    if (owner == None) return SavedClipboard{};
    SavedClipboard saved;
    if (owner == window_) {
        for (const auto& entry : held.offer)
            saved.push_back({0, atom_name(entry.target), atom_name(entry.type), entry.format, *entry.bytes});
        return saved;
    }
    const auto start = Clock::now();
    // `deadline` bounds when a new target may still be started; `limit` bounds how long a target
    // already started may take.
    const auto deadline = start + kSaveBudget, limit = start + kSaveLimit;
    auto list = convert(held, targets_, deadline);
    if (!list || list->format != 32) return std::nullopt;
    std::vector<Atom> targets;
    // read_property packed the list as 4-byte values. None, the atoms in skipped_ and repeats are
    // left out, so each format is fetched at most once.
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
        // Empty and oversized values are dropped, but the other formats are still saved.
        if (!value || value->bytes.empty() || value->bytes.size() > MAX_SAVED_BLOCK) continue;
        saved.push_back({0, atom_name(target), atom_name(value->type), value->format, std::move(value->bytes)});
    }
    return saved;
}

// Prefers UTF8_STRING, then STRING, whose Latin-1 is converted. Our own offer is answered from
// memory without a round trip to the server.
std::optional<std::string> Owner::text_here(const Held& held) {
    Window owner = XGetSelectionOwner(display_, held.atom);
    if (owner == None) return std::nullopt;
    if (owner == window_) {
        for (Atom wanted : {utf8_, Atom(XA_STRING)})
            for (const auto& entry : held.offer)
                if (entry.target == wanted)
                    return wanted == utf8_ ? *entry.bytes : latin1_to_utf8(*entry.bytes);
        return std::nullopt;
    }
    // Foreign UTF-8 goes through lossy_utf8, since the owner's bytes need not be valid.
    if (auto value = convert(held, utf8_, Clock::now() + kConvertTimeout)) return lossy_utf8(value->bytes);
    if (auto value = convert(held, XA_STRING, Clock::now() + kConvertTimeout))
        return latin1_to_utf8(value->bytes);
    return std::nullopt;
}

}  // namespace murel::app::insert::x11
