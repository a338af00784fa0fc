// The rules of the system utilities that need no operating system: language codes, multi-strings,
// build numbers, XDG base folders, XKB layouts, theme hints and desktop-entry quoting.
#include "app/system/system.h"
#include "common/utf.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace murel::app::system {

// A valid surrogate pair becomes one code point, e.g. 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600; a lone or reversed surrogate becomes U+FFFD, and any other unit is copied as
// its own code point.
std::string utf16_lossy(const char16_t* p, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        char32_t u = p[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (p[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

namespace {

// Case-insensitive, so "Adwaita-Dark" counts as dark.
bool contains_dark(std::string_view s) { return ascii_lower(s).find("dark") != std::string::npos; }

// Strips the six ASCII white-space characters from both ends; other bytes, including non-ASCII
// spaces, stay.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                          s.front() == '\f' || s.front() == '\v'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                          s.back() == '\f' || s.back() == '\v'))
        s.remove_suffix(1);
    return s;
}

std::string_view unquote(std::string_view s) {
    s = trim_ascii(s);
    // One layer of matching quotes is removed: 'x' gives x, while a lone quote character or
    // mismatched ends are kept as they are.
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    return s;
}

// Calls fn(key, value) for every "key = value" line of an ini-style text (sections ignored).
template <class Fn>
void for_each_assignment(std::string_view text, Fn fn) {
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line needs no trailing newline; a carriage return before a newline is removed
        // by the trim.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = trim_ascii(line);
        if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
        auto eq = line.find('=');
        // The key is everything before the first '=', so "a=b=c" gives key a and value b=c; lines
        // without '=' are skipped.
        if (eq == std::string_view::npos) continue;
        fn(trim_ascii(line.substr(0, eq)), trim_ascii(line.substr(eq + 1)));
    }
}

}  // namespace

bool is_language_code(std::string_view code) {
    // Linear search of LANGUAGE_CODES; the comparison is exact, so case must already match.
    return std::find(LANGUAGE_CODES.begin(), LANGUAGE_CODES.end(), code) != LANGUAGE_CODES.end();
}

void split_multi_string(const char16_t* buffer, std::size_t length, std::vector<std::string>& out) {
    if (!buffer) return;
    std::size_t start = 0;
    // Running i up to length closes a last piece that has no terminating zero; empty pieces, as
    // between the two zeros ending a multi-string, are skipped, and results are appended to out
    // without clearing it.
    for (std::size_t i = 0; i <= length; ++i) {
        if (i == length || buffer[i] == 0) {
            if (i > start) out.push_back(utf16_lossy(buffer + start, i - start));
            start = i + 1;
        }
    }
}

std::string locale_language_code(std::string_view locale) {
    // The code is the part before the first '-' or '_', lower-cased: "nb_NO" gives nb, which is
    // then returned as no.
    auto cut = locale.find_first_of("-_");
    std::string code = ascii_lower(locale.substr(0, cut));
    if (code == "fil") return "tl";
    if (code == "nb") return "no";
    if (code == "jv") return "jw";
    if (code == "iw") return "he";
    return code;
}

std::vector<std::string> languages_from_locales(const std::vector<std::string>& locales) {
    std::vector<std::string> codes;
    for (const auto& locale : locales) {
        auto code = locale_language_code(locale);
        // Empty codes and repeats are dropped first, keeping first-seen order; only codes listed
        // by is_language_code survive, so ["en-US","en_GB","fr"] gives en then fr when both are
        // listed.
        if (code.empty()) continue;
        if (std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
        codes.push_back(std::move(code));
    }
    std::vector<std::string> kept;
    for (auto& code : codes)
        if (is_language_code(code) && std::find(kept.begin(), kept.end(), code) == kept.end())
            kept.push_back(std::move(code));
    return kept;
}

std::vector<std::string> default_languages_from(const std::vector<std::string>& codes) {
    // The first code other than en leads and en follows: ["en","de","fr"] gives de, en; an empty
    // list or one of only en gives just en.
    for (const auto& code : codes)
        if (code != "en") return {code, "en"};
    return {"en"};
}

std::vector<std::string> default_languages() { return default_languages_from(windows_languages()); }

bool build_is_windows_11(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    text = trim_ascii(text);
    // from_chars takes a leading '-' but not '+', so one '+' is skipped here, and "+-5" is refused
    // rather than read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return false;
    }
    if (text.empty()) return false;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Anything after the digits, or a value beyond int32_t range, gives false; the result is true
    // from 22000 up, so "19045" gives false.
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    return value >= 22000;
}

std::vector<std::string> posix_locale_names(const char* language, const char* lc_all, const char* lc_messages,
                                            const char* lang) {
    auto strip = [](std::string_view name) {
        // Encoding and modifier are cut off: "de_DE.UTF-8" gives de_DE and "sr_RS@latin" gives
        // sr_RS.
        auto cut = name.find_first_of(".@");
        return std::string(name.substr(0, cut));
    };
    auto usable = [](const std::string& name) { return !name.empty() && name != "C" && name != "POSIX"; };
    std::vector<std::string> names;
    if (language && *language) {
        std::string_view rest(language);
        while (true) {
            auto colon = rest.find(':');
            auto name = strip(rest.substr(0, colon));
            if (usable(name)) names.push_back(name);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        // The colon-separated first argument wins whenever it yields any usable name; otherwise
        // only the first non-empty of the other three is consulted.
        if (!names.empty()) return names;
    }
    for (const char* value : {lc_all, lc_messages, lang}) {
        if (value && *value) {
            auto name = strip(value);
            if (usable(name)) names.push_back(name);
            // The loop stops at the first non-empty value even when it is unusable: lc_messages
            // "C" with lang "de_DE.UTF-8" gives no names at all.
            break;
        }
    }
    return names;
}

std::string xkb_layout_language(std::string_view layout) {
    // Layout names are mostly countries, not languages: each is mapped to the language it types.
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"us", "en"},    {"gb", "en"},    {"au", "en"},    {"za", "en"},    {"de", "de"},    {"at", "de"},
        {"ch", "de"},    {"fr", "fr"},    {"ca", "fr"},    {"es", "es"},    {"latam", "es"}, {"it", "it"},
        {"pt", "pt"},    {"br", "pt"},    {"ru", "ru"},    {"ua", "uk"},    {"by", "be"},    {"pl", "pl"},
        {"cz", "cs"},    {"sk", "sk"},    {"hu", "hu"},    {"ro", "ro"},    {"bg", "bg"},    {"rs", "sr"},
        {"hr", "hr"},    {"si", "sl"},    {"ba", "bs"},    {"mk", "mk"},    {"al", "sq"},    {"gr", "el"},
        {"tr", "tr"},    {"il", "he"},    {"ir", "fa"},    {"af", "fa"},    {"ara", "ar"},   {"iq", "ar"},
        {"sy", "ar"},    {"ma", "ar"},    {"jp", "ja"},    {"kr", "ko"},    {"cn", "zh"},    {"tw", "zh"},
        {"th", "th"},    {"vn", "vi"},    {"in", "hi"},    {"pk", "ur"},    {"bd", "bn"},    {"np", "ne"},
        {"lk", "si"},    {"kh", "km"},    {"la", "lo"},    {"mm", "my"},    {"mn", "mn"},    {"kz", "kk"},
        {"uz", "uz"},    {"tj", "tg"},    {"tm", "tk"},    {"am", "hy"},    {"ge", "ka"},    {"az", "az"},
        {"lt", "lt"},    {"lv", "lv"},    {"ee", "et"},    {"fi", "fi"},    {"se", "sv"},    {"no", "no"},
        {"dk", "da"},    {"is", "is"},    {"fo", "fo"},    {"nl", "nl"},    {"mt", "mt"},    {"id", "id"},
        {"my", "ms"},    {"ph", "tl"},    {"et", "am"},    {"ke", "sw"},    {"tz", "sw"},
    };
    auto paren = layout.find('(');
    // Any variant in parentheses is dropped and the name trimmed and lower-cased: "DE(nodeadkeys)"
    // gives de, found as de; a name not in the table gives an empty string.
    auto name = ascii_lower(trim_ascii(layout.substr(0, paren)));
    for (const auto& [key, code] : table)
        if (key == name) return std::string(code);
    return {};
}

std::vector<std::string> split_xkb_layouts(std::string_view list) {
    std::vector<std::string> layouts;
    while (true) {
        auto comma = list.find(',');
        auto item = trim_ascii(list.substr(0, comma));
        // Empty items are dropped: "us, de,,ru" gives us, de, ru.
        if (!item.empty()) layouts.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return layouts;
}

std::string keyboard_file_layouts(std::string_view text) {
    std::string value;
    for_each_assignment(text, [&](std::string_view key, std::string_view v) {
        // A later XKBLAYOUT line overrides an earlier one; quotes are removed, so
        // XKBLAYOUT="us,de" gives us,de.
        if (key == "XKBLAYOUT") value = std::string(unquote(v));
    });
    return value;
}

bool light_theme_from_hints(std::string_view color_scheme, std::string_view gtk_theme, std::string_view settings_ini,
                            std::string_view gtk_theme_env) {
    // The hints are consulted in a fixed order and the first that decides wins: the colour scheme,
    // the theme variable, the ini file, then the theme setting; with none of them, dark (false) is
    // assumed.
    color_scheme = unquote(color_scheme);
    // Any other scheme value, such as "default", falls through to the next hint.
    if (color_scheme == "prefer-dark") return false;
    if (color_scheme == "prefer-light") return true;
    gtk_theme_env = trim_ascii(gtk_theme_env);
    if (!gtk_theme_env.empty()) return !contains_dark(gtk_theme_env);
    bool ini_prefers_dark = false;
    std::string ini_theme;
    for_each_assignment(settings_ini, [&](std::string_view key, std::string_view value) {
        value = unquote(value);
        if (key == "gtk-application-prefer-dark-theme") ini_prefers_dark = value == "true" || value == "1";
        if (key == "gtk-theme-name") ini_theme = std::string(value);
    });
    // A prefer-dark flag in the ini outranks the ini's theme name; a false flag does not make the
    // theme light by itself.
    if (ini_prefers_dark) return false;
    if (!ini_theme.empty()) return !contains_dark(ini_theme);
    gtk_theme = unquote(gtk_theme);
    if (!gtk_theme.empty()) return !contains_dark(gtk_theme);
    return false;
}

std::string desktop_exec_line(std::string_view program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string line;
    // The second pass escapes the whole quoted text again, doubling the backslashes just added:
    // /x$y becomes "/x\$y" and then "/x\\$y"; a literal % becomes %%.
    for (char c : quoted) {
        switch (c) {
            case '\\': line += "\\\\"; break;
            case '\n': line += "\\n"; break;
            case '\t': line += "\\t"; break;
            case '\r': line += "\\r"; break;
            case '%': line += "%%"; break;
            default: line.push_back(c);
        }
    }
    return line + " --background";
}

std::string autostart_desktop_entry(std::string_view program) {
    // The entry ends in a newline, and its Exec line carries the quoted program followed by
    // --background.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Murel\n"
           "Comment=Dictation on this computer\n"
           "Exec=" +
           desktop_exec_line(program) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::filesystem::path> xdg_base(const char* env, const char* home, std::string_view fallback_rel) {
    // Only absolute values count: a relative env is ignored, and with env unset and home /home/u a
    // fallback_rel of .config gives /home/u/.config; with neither absolute the result is nullopt.
    if (env && *env && env[0] == '/') return std::filesystem::path(env);
    if (home && *home && home[0] == '/') return std::filesystem::path(home) / std::string(fallback_rel);
    return std::nullopt;
}

}  // namespace murel::app::system
