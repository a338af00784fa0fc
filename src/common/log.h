#pragma once
// The logging facade: every module logs through here with a level and a target (its module path,
// "murel::controller"). One sink receives what passes the filter; the file logger is that sink in
// the program, tests install a capturing one.
//
// The arguments of a log call are text from outside as often as not (a device's name, a window's
// title, a file name, a system's message): each text argument is written with its control
// characters escaped (a line feed as "\n", others as "\xNN" or "\u0085"), so no argument can end
// a line of the log or begin a forged one. The format's own text is written as it stands.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace murel::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
    virtual void flush() {}
};

// Error, warning and info lines always pass; debug lines only for targets beginning "murel";
// trace never.
bool enabled(Level level, std::string_view target);

// Replaces the sink (none drops every line). Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();
void flush();

void write(Level level, std::string_view target, std::string_view message);

// `text` with its control characters escaped: C0 and DEL as "\n", "\r", "\t" or "\xNN", the
// C1 controls of UTF-8 (U+0080 to U+009F) as "\uNNNN"; everything else as it is.
std::string escape_controls(std::string_view text);

namespace detail {

// A text argument of a log call, written through escape_controls.
struct Escaped {
    std::string_view text;
};
// An argument of a type that only has a display text (an error).
struct EscapedDisplay {
    std::string text;
};

template <class T>
decltype(auto) escaped(const T& arg) {
    if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>)
        return Escaped{arg ? std::string_view(arg) : std::string_view()};
    else if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return Escaped{std::string_view(arg)};
    else if constexpr (requires { { arg.display() } -> std::convertible_to<std::string>; })
        return EscapedDisplay{std::string(arg.display())};
    else
        return (arg);
}

// The message of a call whose arguments have been through `escaped` (lvalues, as the format
// arguments' store takes them).
template <class... Escaped>
std::string format_escaped(fmt::string_view format, const Escaped&... args) {
    return fmt::vformat(format, fmt::make_format_args(args...));
}

}  // namespace detail

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    // The format was checked against the arguments' own types where the call is written; the
    // escaped arguments format as text the same way.
    write(level, target, detail::format_escaped(static_cast<fmt::string_view>(format), detail::escaped(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace murel::log

template <>
struct fmt::formatter<murel::log::detail::Escaped> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const murel::log::detail::Escaped& arg, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(murel::log::escape_controls(arg.text), ctx);
    }
};

template <>
struct fmt::formatter<murel::log::detail::EscapedDisplay> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const murel::log::detail::EscapedDisplay& arg, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(murel::log::escape_controls(arg.text), ctx);
    }
};
