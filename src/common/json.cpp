/*
 * parse_json drives nlohmann's SAX parser with a Builder, which grows the Json tree one event at a
 * time. A stack of frames tracks the open containers, and after each key event slot_ points at
 * that member's value, where the next value is written. A Frame's node pointer stays valid because
 * a container grows only when a direct child is added, and that happens only while its own frame
 * is on top. Every container start and end and every key is also reported to the optional event
 * callback.
 */
#include "common/json.h"

#include "common/utf.h"

#include <unordered_map>
#include <utility>
#include <vector>

namespace murel {

namespace {

// Builds the document from the parser's events. Each open object keeps an index from key to
// place, so a key is found without walking the object.
class Builder {
public:
    explicit Builder(const JsonEvent& on_event) : on_event_(on_event) {}

    // Moves the root out, so it is meant to be called once, after sax_parse returns.
    Json take() { return std::move(root_); }

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
    // The number's source text is ignored; only its parsed value is kept.
    bool number_float(Json::number_float_t v, const Json::string_t&) { return value(Json(v)); }
    bool string(Json::string_t& v) { return value(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return value(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        open(Json::object());
        notify(Json::parse_event_t::object_start, {});
        return true;
    }
    bool key(Json::string_t& key) {
        notify(Json::parse_event_t::key, key);
        Frame& frame = stack_.back();
        auto& object = frame.node->get_ref<Json::object_t&>();
        // The index maps a key to its position in the object's vector. The first occurrence
        // appends a member with a null value, and a repeat reuses the position, so the later value
        // overwrites in the first place. For example, {"a":1,"b":2,"a":3} yields {"a":3,"b":2}.
        // Appending through Container bypasses the ordered map's own insert, which would search
        // the keys one by one.
        const auto [place, added] = frame.index.try_emplace(key, object.size());
        if (added) object.Container::emplace_back(key, Json());
        // Points into the object's vector. It is used by the very next value before this object
        // can grow again, so a reallocation cannot leave it dangling.
        slot_ = &object.Container::operator[](place->second).second;
        return true;
    }
    bool end_object() { return close(Json::parse_event_t::object_end); }
    bool start_array(std::size_t) {
        open(Json::array());
        notify(Json::parse_event_t::array_start, {});
        return true;
    }
    bool end_array() { return close(Json::parse_event_t::array_end); }

    // The parser hands over the error of its own type (parse_error, out_of_range); it is thrown
    // as it is, as Json::parse does.
    template <class Error>
    bool parse_error(std::size_t, const std::string&, const Error& error) {
        throw error;
    }

private:
    struct Frame {
        Json* node;
        std::unordered_map<std::string, std::size_t> index;
    };

    // The first value becomes the root. Inside an array it is appended; inside an object it is
    // written to the slot chosen by the preceding key.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json* node = stack_.back().node;
        if (node->is_array()) {
            auto& array = node->get_ref<Json::array_t&>();
            array.push_back(std::move(v));
            return &array.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool value(Json&& v) {
        place(std::move(v));
        return true;
    }
    // The container is placed in its parent before its frame is pushed, so the frame points at its
    // final location.
    void open(Json&& container) { stack_.push_back(Frame{place(std::move(container)), {}}); }
    // Pops before notifying, so the callback sees the end of the object or array after its frame
    // is gone.
    bool close(Json::parse_event_t event) {
        stack_.pop_back();
        notify(event, {});
        return true;
    }
    void notify(Json::parse_event_t event, std::string_view key) {
        if (on_event_) on_event_(event, key);
    }

    const JsonEvent& on_event_;
    Json root_;
    std::vector<Frame> stack_;
    Json* slot_ = nullptr;
};

}  // namespace

Json parse_json(std::string_view text, const JsonEvent& on_event) {
    Builder builder(on_event);
    // strict = true rejects anything but white space after the value, and ignore_comments = false
    // rejects comments.
    Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
    return builder.take();
}

// Strips the "[json.exception.<name>.<id>] " prefix. Then it cuts everything from "; last read: '"
// onward and re-appends the "; expected ..." tail if there is one. For example, "...; last read:
// 'x'; expected end of input" becomes "...; expected end of input". Using rfind takes the last
// match, so read bytes that themselves contain "'; expected " do not pick the wrong tail.
std::string json_error_text(const Json::exception& error) {
    std::string_view what = error.what();
    if (what.starts_with("[json.exception.")) {
        if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // "...; last read: '<bytes>'" may be followed by "; expected <token>" (a fixed text).
    std::string text(what);
    constexpr std::string_view kLastRead = "; last read: '";
    if (auto start = text.find(kLastRead); start != std::string::npos) {
        constexpr std::string_view kExpected = "'; expected ";
        auto expected = text.rfind(kExpected);
        std::string tail;
        if (expected != std::string::npos && expected >= start + kLastRead.size() - 1)
            tail = text.substr(expected + 1);
        text.erase(start);
        text += tail;
    }
    return lossy_utf8(text);
}

}  // namespace murel
