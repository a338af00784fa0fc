/*
 * Opens the log file, writes formatted lines to it and installs it once as the logging facade's
 * sink. `FileLogger::open` makes the folder, rotates an oversized regular `murel.log`, and opens
 * the file through the platform layer. On a hard-link refusal it removes that name and tries once
 * more. Every failure is kept as text rather than thrown, so the logger always exists.
 * `init_logger` runs `open` once, installs the result and publishes its notice for `log_problem`
 * under `problem_mutex`.
 */
#include "app/store/logger.h"

#include "app/system/system.h"
#include "common/utf.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

namespace murel::app {

namespace fs = std::filesystem;

namespace {
// The 100 ns ticks from the start of 1601 to the start of 1970, subtracted to move a file time
// onto the Unix epoch.
constexpr std::uint64_t UNIX_EPOCH_TICKS = 116'444'736'000'000'000ULL;

// Guards `installed_problem`, which `init_logger` sets once and `log_problem` copies out.
std::mutex problem_mutex;
std::optional<std::string> installed_problem;
}  // namespace

double seconds_from_file_time(std::uint64_t ticks) {
    if (ticks < UNIX_EPOCH_TICKS) return 0.0;
    std::uint64_t d = ticks - UNIX_EPOCH_TICKS;
    // Whole seconds and the remainder are converted separately. For example, d = 15'000'000 gives
    // 1 + (5'000'000 * 100) / 1e9 = 1.5.
    return static_cast<double>(d / 10'000'000ULL) + static_cast<double>((d % 10'000'000ULL) * 100ULL) / 1e9;
}

std::string format_log_line(double seconds, log::Level level, std::string_view target, std::string_view message) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0.0;
    return fmt::format("{:.3f} {} {}: {}\n", seconds, log::level_name(level), target, message);
}

std::shared_ptr<FileLogger> FileLogger::open(const fs::path& folder) {
    std::shared_ptr<FileLogger> logger(new FileLogger());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        logger->problem_ = fmt::format("the logs folder {} cannot be made: {}", path_text(folder), ec.message());
        logger->notice_ = fmt::format("The logs folder {} cannot be made: {}. Murel goes on without a log.",
                                      path_text(folder), ec.message());
        return logger;
    }
    auto path = folder / "murel.log";
    // `symlink_status` does not follow a link, so only a real regular file is measured and
    // rotated.
    const auto status = fs::symlink_status(path, ec);
    if (!ec && fs::is_regular_file(status)) {
        auto size = fs::file_size(path, ec);
        // The test is strictly greater, so a file of exactly `LOG_ROTATE_ABOVE` bytes is kept.
        if (!ec && size > LOG_ROTATE_ABOVE) {
            fs::rename(path, folder / "murel.old.log", ec);
            // The large file goes on growing; said once, so the cause can be removed.
            if (ec) {
                logger->problem_ = fmt::format("murel.log could not be moved to murel.old.log: {}", ec.message());
                logger->notice_ = fmt::format("The log file {} could not be moved to murel.old.log: {}. It goes on "
                                              "growing.",
                                              path_text(path), ec.message());
            }
        }
    }
    std::string error;
    logger->file_ = detail::open_log_for_append(path, error);
    // The removal and retry happen only for the hard-link refusal, and only once; any other error
    // leaves no file.
    if (logger->file_ == -1 && error == detail::LOG_OTHER_NAMES_ERROR) {
        // Removing this name leaves the file elsewhere as it is.
        fs::remove(path, ec);
        logger->remark_ = fmt::format("the log file {} had another name (a hard link); that name was removed and "
                                      "a new log started",
                                      path_text(path));
        logger->file_ = detail::open_log_for_append(path, error);
    }
    // An opening failure overwrites any rotation message, so only the later problem is reported.
    if (logger->file_ == -1) {
        logger->problem_ = fmt::format("the log file {} cannot be opened: {}", path_text(path), error);
        logger->notice_ = fmt::format("The log file {} cannot be opened: {}. Murel goes on without a log.",
                                      path_text(path), error);
    }
    return logger;
}

FileLogger::~FileLogger() {
    if (file_ != -1) detail::close_log(file_);
}

bool FileLogger::has_file() const { return file_ != -1; }

void FileLogger::write(log::Level level, std::string_view target, std::string_view message) {
    if (!log::enabled(level, target)) return;
    // Time and formatting happen before the lock; the lock covers one write call.
    std::string line = format_log_line(detail::log_clock_seconds(), level, target, message);
    std::unique_lock lock(mutex_);
    // Once a write has thrown, `poisoned_` stays set and every later line is dropped.
    if (poisoned_ || file_ == -1) return;
    try {
        detail::write_all(file_, line);  // a failed write loses this line only
    } catch (...) {
        poisoned_ = true;
    }
}

std::optional<std::string> log_problem() {
    std::lock_guard lock(problem_mutex);
    return installed_problem;
}

// Taking the lock waits for a write already in progress; no lines are buffered here.
void FileLogger::flush() { std::lock_guard lock(mutex_); }

void init_logger() {
    // Not set -> being set -> set. Only the call that moves it from "not set" installs its logger.
    enum : int { NotSet, BeingSet, Set };
    static std::atomic<int> state{NotSet};
    int expected = NotSet;
    // Only the thread that wins this exchange opens the file. The others yield until the state
    // leaves `BeingSet`, reading it with acquire to pair with the release store below.
    if (state.compare_exchange_strong(expected, BeingSet)) {
        auto logger = FileLogger::open(system::logs_dir());
        log::set_sink(logger);
        state.store(Set, std::memory_order_release);
        // These messages are logged after the sink is installed, so they reach the new file when
        // it opened.
        if (!logger->remark().empty()) log::warn("murel", "{}", logger->remark());
        if (!logger->problem().empty()) {
            std::fprintf(stderr, "Murel: %s\n", logger->problem().c_str());
            log::warn("murel", "{}", logger->problem());
            std::lock_guard lock(problem_mutex);
            installed_problem = logger->notice();
        }
        return;
    }
    while (state.load(std::memory_order_acquire) == BeingSet) std::this_thread::yield();
}

}  // namespace murel::app
