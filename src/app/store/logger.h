#pragma once
// The file logger: the one sink of the logging facade. Lines go to murel.log in the logs folder,
// one whole line per write; a murel.log larger than 4 MiB is moved to murel.old.log at start-up.
// The log is never written through a link, a device or a pipe standing under its name, nor into a
// file that has another name (that name here is removed and the log starts anew). A log that
// cannot be rotated or opened is named in `problem()` (and told to the user by `notice()`);
// `init_logger` reports it on standard error and keeps the notice for the settings page.
#include "common/log.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace murel::app {

inline constexpr std::uint64_t LOG_ROTATE_ABOVE = 4 * 1024 * 1024;  // bytes; a file this size stays

// An open log file (or none: every line is then dropped). Any thread may write.
class FileLogger : public log::Sink {
public:
    // Rotates and opens `folder`/murel.log, creating the folder; never fails (no file on error).
    static std::shared_ptr<FileLogger> open(const std::filesystem::path& folder);

    ~FileLogger() override;
    bool has_file() const;
    // Why the log could not be rotated or opened, as the log and standard error say it (empty when
    // all went well).
    const std::string& problem() const { return problem_; }
    // The same as a sentence for the user, naming the file, the reason and what follows from it.
    const std::string& notice() const { return notice_; }
    // What the opening mended on its own, for the log (empty when nothing): a murel.log with another
    // name (a hard link to a file elsewhere) loses that name here and the log starts anew.
    const std::string& remark() const { return remark_; }

    void write(log::Level level, std::string_view target, std::string_view message) override;
    // Returns when every line accepted before the call is in the file.
    void flush() override;

private:
    FileLogger() = default;
    std::mutex mutex_;
    bool poisoned_ = false;
    std::intptr_t file_ = -1;  // platform handle; -1 = none
    std::string problem_;
    std::string notice_;
    std::string remark_;
};

// Opens the log in logs_dir() and installs it as the facade's sink, once per process: later calls
// change nothing. Never fails; a log that cannot be rotated or opened is reported once on standard
// error (and in the log when it could be opened) and its notice kept for `log_problem()`.
void init_logger();
// The installed logger's notice, for the settings page's status line ("The log file {path} cannot be
// opened: {reason}. Murel goes on without a log."); none when all went well.
std::optional<std::string> log_problem();

// "{seconds:.3f} {LEVEL} {target}: {message}\n"; a negative or non-finite time is written 0.000.
std::string format_log_line(double unix_seconds, log::Level level, std::string_view target, std::string_view message);

// Seconds since 1970 from a Windows file time (100 ns ticks since 1601); 0 before 1970.
double seconds_from_file_time(std::uint64_t ticks);

namespace detail {
// Platform layer (logger_linux.cpp / logger_win32.cpp).
double log_clock_seconds();  // the precise wall-clock time, 0 before 1970
// -1 on failure, with the reason in `error`; a link, a folder, a device or a pipe is refused, and
// so is a file with another name (a hard link), with LOG_OTHER_NAMES_ERROR.
std::intptr_t open_log_for_append(const std::filesystem::path& path, std::string& error);
inline constexpr std::string_view LOG_OTHER_NAMES_ERROR = "it has another name (a hard link), which is not written through";
bool write_all(std::intptr_t file, std::string_view bytes);
void close_log(std::intptr_t file);
}  // namespace detail

}  // namespace murel::app
