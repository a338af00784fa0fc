#include "app/store/settings.h"

#include "app/store/small_file.h"
#include "app/system/system.h"
#include "common/log.h"
#include "common/utf.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

namespace murel::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SETTINGS_TARGET = "murel::settings";

constexpr std::array<std::string_view, 12> HOTKEY_VALUES = {"right-ctrl", "right-alt", "right-shift", "caps-lock",
                                                            "scroll-lock", "pause",   "insert",      "f8",
                                                            "f9",          "f10",     "f11",         "f12"};
constexpr std::array<std::uint32_t, 12> HOTKEY_CODES = {0xA3, 0xA5, 0xA1, 0x14, 0x91, 0x13,
                                                        0x2D, 0x77, 0x78, 0x79, 0x7A, 0x7B};
constexpr std::array<std::string_view, 3> ACTIVATION_VALUES = {"tap-or-hold", "on-press", "while-held"};
constexpr std::array<std::string_view, 2> INSERT_VALUES = {"paste", "type"};

constexpr std::array<std::string_view, 9> FIELDS = {"languages", "hotkey",     "activation",
                                                    "insert_method", "launch_at_login", "use_gpu",
                                                    "microphone",    "setup_done",      "language"};

template <class E, std::size_t N>
std::optional<E> from_values(const std::array<std::string_view, N>& values, std::string_view value) {
    for (std::size_t i = 0; i < N; ++i)
        if (values[i] == value) return static_cast<E>(i);
    return std::nullopt;
}

bool is_field(std::string_view key) { return std::find(FIELDS.begin(), FIELDS.end(), key) != FIELDS.end(); }

std::string type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string: return fmt::format("string {}", to_compact(v));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

template <std::size_t N>
std::string expected_list(const std::array<std::string_view, N>& values) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += i + 1 == N ? " or " : ", ";
        out += fmt::format("`{}`", values[i]);
    }
    return out;
}

using Fail = std::unexpected<JsonError>;

Fail fail(std::string message) { return Fail(JsonError{std::move(message)}); }

// An enumeration as its text value, or as an object with exactly that one key and a null value.
template <class E, std::size_t N>
std::expected<E, JsonError> read_enum(std::string_view field, const std::array<std::string_view, N>& values,
                                      const Json& v) {
    const std::string* text = nullptr;
    if (v.is_string()) {
        text = &v.get_ref<const std::string&>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        text = &v.begin().key();
    } else {
        return fail(fmt::format("invalid type for `{}`: {}, expected one of {}", field, type_name(v),
                                expected_list(values)));
    }
    if (auto e = from_values<E>(values, *text)) return *e;
    return fail(fmt::format("unknown variant `{}` for `{}`, expected one of {}", lossy_utf8(*text), field,
                            expected_list(values)));
}

std::expected<bool, JsonError> read_bool(std::string_view field, const Json& v) {
    if (!v.is_boolean()) return fail(fmt::format("invalid type for `{}`: {}, expected a boolean", field, type_name(v)));
    return v.get<bool>();
}

std::expected<std::optional<std::string>, JsonError> read_optional_text(std::string_view field, const Json& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string())
        return fail(fmt::format("invalid type for `{}`: {}, expected a string or null", field, type_name(v)));
    return std::optional<std::string>(v.get<std::string>());
}

std::expected<std::vector<std::string>, JsonError> read_languages(const Json& v) {
    if (!v.is_array())
        return fail(fmt::format("invalid type for `languages`: {}, expected a sequence of strings", type_name(v)));
    std::vector<std::string> out;
    for (const auto& item : v) {
        if (!item.is_string())
            return fail(fmt::format("invalid type in `languages`: {}, expected a string", type_name(item)));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Sets field number `index` (declaration order) from `v`.
std::expected<void, JsonError> read_field(Settings& s, std::size_t index, const Json& v) {
    auto assign = [](auto& target, auto result) -> std::expected<void, JsonError> {
        if (!result) return Fail(result.error());
        target = std::move(*result);
        return {};
    };
    switch (index) {
        case 0: return assign(s.languages, read_languages(v));
        case 1: return assign(s.hotkey, read_enum<Hotkey>("hotkey", HOTKEY_VALUES, v));
        case 2: return assign(s.activation, read_enum<Activation>("activation", ACTIVATION_VALUES, v));
        case 3: return assign(s.insert_method, read_enum<InsertMethod>("insert_method", INSERT_VALUES, v));
        case 4: return assign(s.launch_at_login, read_bool("launch_at_login", v));
        case 5: return assign(s.use_gpu, read_bool("use_gpu", v));
        case 6: return assign(s.microphone, read_optional_text("microphone", v));
        case 7: return assign(s.setup_done, read_bool("setup_done", v));
        case 8: return assign(s.language, read_optional_text("language", v));
    }
    return {};
}

// The mapping shared by the file reader and the page's argument. Defaults fill missing fields; the
// default language list is computed only when `languages` is missing.
std::expected<Settings, JsonError> map_settings(const Json& value) {
    Settings s;
    bool have_languages = false;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto found = std::find(FIELDS.begin(), FIELDS.end(), it.key());
            if (found == FIELDS.end()) continue;
            auto index = static_cast<std::size_t>(found - FIELDS.begin());
            if (auto r = read_field(s, index, it.value()); !r) return Fail(r.error());
            if (index == 0) have_languages = true;
        }
    } else if (value.is_array()) {
        if (value.size() > FIELDS.size())
            return fail(fmt::format("invalid length {}, expected struct Settings with at most {} elements",
                                    value.size(), FIELDS.size()));
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto r = read_field(s, i, value[i]); !r) return Fail(r.error());
        have_languages = !value.empty();
    } else {
        return fail(fmt::format("invalid type: {}, expected struct Settings", type_name(value)));
    }
    if (!have_languages) s.languages = system::default_languages();
    return s;
}

// Parses a whole text strictly: no byte-order mark, nothing but white space after the value, and a
// repeated key is an error where it matters (a field name of the record, or any key inside the
// value of a field or of the array form).
std::expected<Json, JsonError> parse_strict(std::string_view bytes, bool (*is_checked_key)(std::string_view)) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark is not allowed at line 1 column 1");
    struct Frame {
        bool object = false;
        bool check_all = false;
        bool check_fields = false;
        std::optional<std::string> last_key;      // what matters for the next nested value
        std::unordered_set<std::string> checked;  // keys seen so far that are checked for repeats
    };
    std::vector<Frame> stack;
    std::optional<std::string> duplicate;
    auto on_event = [&](Json::parse_event_t event, std::string_view key) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                Frame frame;
                frame.object = event == Json::parse_event_t::object_start;
                if (stack.empty()) {
                    frame.check_fields = frame.object;
                } else if (stack.size() == 1) {
                    const auto& parent = stack.back();
                    frame.check_all = !parent.object || (parent.last_key && is_checked_key(*parent.last_key));
                }
                stack.push_back(std::move(frame));
                break;
            }
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case Json::parse_event_t::key: {
                if (stack.empty()) break;
                auto& frame = stack.back();
                const bool checked = frame.check_all || (frame.check_fields && is_checked_key(key));
                if (checked && !frame.checked.emplace(key).second && !duplicate) duplicate = std::string(key);
                frame.last_key = key;
                break;
            }
            default: break;
        }
    };
    try {
        Json value = parse_json(bytes, on_event);
        if (duplicate) return fail(fmt::format("duplicate field `{}`", lossy_utf8(*duplicate)));
        return value;
    } catch (const Json::exception& e) {
        return fail(json_error_text(e));
    }
}

std::string lower_unicode(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

std::string_view to_value(Hotkey key) { return HOTKEY_VALUES[static_cast<std::size_t>(key) % HOTKEY_VALUES.size()]; }
std::string_view to_value(Activation a) {
    return ACTIVATION_VALUES[static_cast<std::size_t>(a) % ACTIVATION_VALUES.size()];
}
std::string_view to_value(InsertMethod m) { return INSERT_VALUES[static_cast<std::size_t>(m) % INSERT_VALUES.size()]; }
std::optional<Hotkey> hotkey_from_value(std::string_view v) { return from_values<Hotkey>(HOTKEY_VALUES, v); }
std::optional<Activation> activation_from_value(std::string_view v) {
    return from_values<Activation>(ACTIVATION_VALUES, v);
}
std::optional<InsertMethod> insert_method_from_value(std::string_view v) {
    return from_values<InsertMethod>(INSERT_VALUES, v);
}
std::uint32_t virtual_key(Hotkey key) { return HOTKEY_CODES[static_cast<std::size_t>(key) % HOTKEY_CODES.size()]; }

Json hotkey_to_value(Hotkey key) { return Json(std::string(to_value(key))); }

Settings default_settings() {
    Settings s;
    s.languages = system::default_languages();
    return s;
}

fs::path settings_path() { return system::data_dir() / "settings.json"; }

std::expected<Settings, JsonError> parse_settings(std::string_view bytes) {
    auto value = parse_strict(bytes, is_field);
    if (!value) return Fail(value.error());
    return map_settings(*value);
}

std::expected<Settings, JsonError> settings_from_content(const Json& value) { return map_settings(value); }

Json settings_to_json(const Settings& s) {
    Json languages = Json::array();
    for (const auto& code : s.languages) languages.push_back(code);
    Json out = Json::object();
    out["languages"] = std::move(languages);
    out["hotkey"] = std::string(to_value(s.hotkey));
    out["activation"] = std::string(to_value(s.activation));
    out["insert_method"] = std::string(to_value(s.insert_method));
    out["launch_at_login"] = s.launch_at_login;
    out["use_gpu"] = s.use_gpu;
    out["microphone"] = json_optional(s.microphone);
    out["setup_done"] = s.setup_done;
    return out;
}

std::string serialize_settings(const Settings& s) { return to_compact(settings_to_json(s)); }

std::string pretty_settings(const Settings& s) {
    return settings_to_json(s).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::string> normalize_languages(const std::vector<std::string>& languages) {
    std::vector<std::string> out;
    for (const auto& raw : languages) {
        auto code = lower_unicode(trim_whitespace(raw));
        if (!system::is_language_code(code)) continue;
        if (std::find(out.begin(), out.end(), code) != out.end()) continue;
        out.push_back(std::move(code));
    }
    return out;
}

std::expected<void, JsonError> check_page_settings(const Settings& s) {
    if (s.languages.size() > MAX_LANGUAGES)
        return fail(fmt::format("at most {} languages can be chosen, not {}", MAX_LANGUAGES, s.languages.size()));
    for (const auto& code : s.languages) {
        // Read as the file is read: " DE" is the code de; what the reader would drop is refused.
        if (!normalize_languages({code}).empty()) continue;
        // The code is shown escaped and cut short: it may be anything the page sent.
        std::string cut = lossy_utf8(std::string_view(code).substr(0, 24));
        if (code.size() > 24) cut += "\u2026";
        return fail(fmt::format("{} is not a language code", to_compact(Json(cut))));
    }
    return {};
}

void migrate_legacy_language(Settings& s, const std::vector<std::string>& default_languages) {
    auto legacy = std::exchange(s.language, std::nullopt);
    if (!legacy) return;
    if (!s.languages.empty() && s.languages != default_languages) return;
    if (*legacy == "ru") s.languages = {"ru", "en"};
    else s.languages = {*legacy};
}

namespace {

struct LoadedSettings {
    Settings settings;
    bool unusable = false;  // a file is there but holds no usable record (warned about)
};

// The log's form of a path: valid UTF-8 whatever the file system holds.
LoadedSettings load_settings_file() {
    auto bytes = read_small_file(settings_path(), SETTINGS_FILE_LIMIT, Links::Follow);
    std::string reason;
    if (!bytes) {
        switch (bytes.error().kind()) {
            case FileReadError::Kind::Missing:
            case FileReadError::Kind::NoAccess:
            case FileReadError::Kind::Folder:
            case FileReadError::Kind::Failed: return {default_settings(), false};  // unreadable: no log line
            default: reason = bytes.error().display(); break;
        }
    } else {
        auto parsed = parse_settings(*bytes);
        if (parsed) {
            Settings s = std::move(*parsed);
            if (s.language) migrate_legacy_language(s, system::default_languages());
            s.languages = normalize_languages(s.languages);
            return {std::move(s), false};
        }
        reason = parsed.error().message;
    }
    log::warn(SETTINGS_TARGET, "settings unreadable, using defaults: {}", reason);
    return {default_settings(), true};
}

// The number of a kept copy's name: n for "settings.json.unreadable-n" exactly as Murel writes it
// (no leading zeros); none for any other name.
std::optional<std::uint64_t> kept_number(const std::string& name) {
    if (!name.starts_with(KEPT_SETTINGS_NAME)) return std::nullopt;
    std::string_view rest = std::string_view(name).substr(KEPT_SETTINGS_NAME.size());
    if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-' || rest[1] == '0') return std::nullopt;
    std::uint64_t n = 0;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The highest number of the names in the settings folder that a copy could take (Murel's copies,
// and names of that form taken by hand, which a new copy must not take either); 0 for none.
std::uint64_t newest_copy_number(const fs::path& folder) {
    std::uint64_t newest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (auto n = kept_number(path_text(it->path().filename()))) newest = std::max(newest, *n);
    return newest;
}

// A copy Murel kept, as it was when kept: its name, size and modification time. The record of them
// (KEPT_SETTINGS_RECORD beside the copies) is how Murel knows its own copies from the user's files:
// only a regular file (not a link) that still has its entry's size and time is Murel's copy, and
// only Murel's copies are ever removed.
struct KeptCopy {
    std::string name;
    std::uintmax_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const KeptCopy&) const = default;
};

std::optional<KeptCopy> copy_as_it_is(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto modified = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return KeptCopy{path_text(path.filename()), size,
                    static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

// The record's entries; none when it is missing or unusable (its copies then count as the user's).
std::vector<KeptCopy> read_kept_record(const fs::path& folder) {
    std::vector<KeptCopy> copies;
    auto bytes = read_small_file(folder / KEPT_SETTINGS_RECORD, MARKER_FILE_LIMIT, Links::Refuse);
    if (!bytes) return copies;
    const Json record = Json::parse(*bytes, nullptr, false);
    if (!record.is_array()) return copies;
    for (const auto& entry : record) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name"), size = entry.find("size"), modified = entry.find("modified");
        if (name == entry.end() || !name->is_string() || size == entry.end() || !size->is_number_unsigned() ||
            modified == entry.end() || !modified->is_number_integer())
            continue;
        copies.push_back({name->get<std::string>(), size->get<std::uintmax_t>(), modified->get<std::int64_t>()});
    }
    return copies;
}

void write_kept_record(const fs::path& folder, const std::vector<KeptCopy>& copies) {
    Json record = Json::array();
    for (const auto& copy : copies)
        record.push_back(Json{{"name", copy.name}, {"size", copy.size}, {"modified", copy.modified}});
    auto written = detail::replace_file(folder / (std::string(KEPT_SETTINGS_RECORD) + ".tmp"),
                                        folder / KEPT_SETTINGS_RECORD, to_compact(record));
    if (!written)
        log::warn(SETTINGS_TARGET, "the record of the kept settings files could not be written: {}",
                  written.error().message());
}

// Keeps the user's unusable file under a name of its own, so the defaults can take its place
// without losing it, and lets go of Murel's oldest copies beyond the limit (never a file of the
// user's). Where it went, or none when it could not be moved (it then stays).
std::optional<fs::path> keep_unusable_file() {
    const auto path = settings_path();
    const auto folder = path.parent_path();
    std::uint64_t next = newest_copy_number(folder) + 1;
    std::optional<fs::path> kept;
    std::error_code error;
    // A name taken meanwhile (by hand) moves the copy one number on; nothing is ever replaced.
    for (int attempt = 0; attempt < 100 && !kept; ++attempt, ++next) {
        fs::path copy = folder / fmt::format("{}-{}", KEPT_SETTINGS_NAME, next);
        auto moved = detail::move_new(path, copy);
        if (moved) kept = copy;
        else if ((error = moved.error()) != std::errc::file_exists) break;
    }
    if (!kept) {
        log::warn(SETTINGS_TARGET, "the unreadable settings file could not be kept: {}", error.message());
        return std::nullopt;
    }
    log::warn(SETTINGS_TARGET, "the unreadable settings file was kept as {}", path_text(*kept));
    // Murel's copies, oldest first: the recorded ones that are still as they were, and this one.
    auto record = read_kept_record(folder);
    if (auto copy = copy_as_it_is(*kept)) record.push_back(*copy);
    std::vector<std::pair<std::uint64_t, KeptCopy>> ours;
    for (const auto& entry : record) {
        const auto n = kept_number(entry.name);
        if (n && copy_as_it_is(folder / entry.name) == entry &&
            std::none_of(ours.begin(), ours.end(), [&](const auto& o) { return o.first == *n; }))
            ours.emplace_back(*n, entry);
    }
    std::sort(ours.begin(), ours.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<KeptCopy> left;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const fs::path copy = folder / ours[i].second.name;
        std::error_code ec;
        if (i + KEPT_SETTINGS_COPIES < ours.size() && fs::remove(copy, ec))
            log::info(SETTINGS_TARGET, "an older unreadable settings file was removed: {}", path_text(copy));
        else
            left.push_back(ours[i].second);
    }
    write_kept_record(folder, left);
    return kept;
}

}  // namespace

Settings load_settings() { return load_settings_file().settings; }

StartupSettings startup_settings() {
    // Asked of the system itself: a C library may report every failure to look as "not found",
    // which would take an unreadable folder for a first run.
    auto exists = detail::entry_exists(settings_path());
    if (!exists) return {default_settings(), false, std::nullopt, exists.error()};
    const bool absent = !*exists;
    auto loaded = load_settings_file();
    StartupSettings out{std::move(loaded.settings), absent, std::nullopt, {}};
    if (loaded.unusable) out.kept = keep_unusable_file();
    if (absent || out.kept) (void)write_settings(out.settings);
    return out;
}

std::optional<std::string> settings_reset_notice(const StartupSettings& loaded) {
    if (!loaded.kept) return std::nullopt;
    return fmt::format("Your settings could not be read, so Murel started with the default settings. The old file "
                       "was kept as {}.",
                       path_text(*loaded.kept));
}

std::optional<std::string> startup_stop_reason(const StartupSettings& loaded) {
    if (!loaded.unreadable) return std::nullopt;
    return fmt::format("the settings folder {} cannot be read: {}", path_text(settings_path().parent_path()),
                       loaded.unreadable.message());
}

std::expected<void, std::error_code> write_settings(const Settings& settings) {
    auto path = settings_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    auto tmp = path;
    tmp.replace_extension("json.tmp");
    return detail::replace_file_durably(tmp, path, pretty_settings(settings));
}

namespace detail {

std::expected<void, std::error_code> replace_file_durably(const std::filesystem::path& tmp,
                                                          const std::filesystem::path& target,
                                                          std::string_view bytes) {
    return replace_file_flushed(tmp, target, bytes, true);
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                                  std::string_view bytes) {
    return replace_file_flushed(tmp, target, bytes, false);
}

}  // namespace detail

}  // namespace murel::app
