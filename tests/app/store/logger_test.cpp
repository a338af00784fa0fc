/*
 * Tests the file logger and the line format it writes. It covers how seconds, level, target and
 * message become one text line, and how clock ticks convert to seconds. It also checks which level
 * and target pairs the filter keeps, and that murel.log moves to murel.old.log above 4 MiB. The
 * remaining tests cover a logger with no file, whole-line writes from many threads, the once-only
 * process-wide install, and escaping of line breaks that pass through the log facade.
 */
#include "app/store/logger.h"

#include "app/system/system.h"
#include "home.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <regex>
#include <thread>

using namespace murel;
using namespace murel::app;
namespace fs = std::filesystem;

namespace {

// Splits the whole file on '\n'. A trailing line feed yields no empty last entry, so N terminated
// lines give N strings, and a message holding a line feed counts as two lines.
std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(test::read_all(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The tick count that seconds_from_file_time maps to zero seconds. The cases below show 10,000,000
// ticks per second: EPOCH + 123,450,000 gives 12.345.
constexpr std::uint64_t EPOCH = 116'444'736'000'000'000ULL;

}  // namespace

// Seconds print with three decimals, and negative, NaN and infinite values all print as 0.000. An
// empty message still leaves "target: " with its trailing space.
TEST(LogLine, Format) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        log::Level level;
        const char* target;
        const char* message;
        const char* line;
    } cases[] = {
        {12.345, log::Level::Info, "murel", "hello", "12.345 INFO murel: hello\n"},
        {1.0, log::Level::Warn, "murel::settings", "x: y", "1.000 WARN murel::settings: x: y\n"},
        {1765700000.5, log::Level::Error, "whisper_cpp", "", "1765700000.500 ERROR whisper_cpp: \n"},
        {-5.0, log::Level::Debug, "murel", "before 1970", "0.000 DEBUG murel: before 1970\n"},
        {nan, log::Level::Info, "murel", "nan", "0.000 INFO murel: nan\n"},
        {inf, log::Level::Info, "murel", "inf", "0.000 INFO murel: inf\n"},
        {0.0004, log::Level::Info, "murel", "a\nb", "0.000 INFO murel: a\nb\n"},
    };
    // format_log_line writes the message raw: the "a\nb" case keeps its line feed, and escaping is
    // left to the facade tested at the end of this file.
    for (const auto& c : cases) EXPECT_EQ(format_log_line(c.seconds, c.level, c.target, c.message), c.line);
}

// Ticks at or below EPOCH clamp to 0.000. The last case adds 9,999,999 ticks (0.9999999 s), which
// rounds up to the next whole second at three decimals.
TEST(LogLine, FileTimeToUnixSeconds) {
    struct Case {
        std::uint64_t ticks;
        const char* shown;
    } cases[] = {
        {0, "0.000"},
        {EPOCH - 1, "0.000"},
        {EPOCH, "0.000"},
        {EPOCH + 123'450'000, "12.345"},
        {EPOCH + 10'000'000ULL * 1765700000ULL, "1765700000.000"},
        {EPOCH + 10'000'000ULL * 1765700000ULL + 9'999'999, "1765700001.000"},  // rounds at three decimals
    };
    // Each tick count goes through seconds_from_file_time and then the same formatter, so only the
    // seconds text varies from the fixed " INFO t: m" tail.
    for (const auto& c : cases)
        EXPECT_EQ(format_log_line(seconds_from_file_time(c.ticks), log::Level::Info, "t", "m"),
                  std::string(c.shown) + " INFO t: m\n");
}

TEST(FileLogger, WritesWhatPassesTheFilter) {
    test::TempHome home;
    auto folder = home.root() / "logs";
    auto logger = FileLogger::open(folder);
    // A folder that does not exist yet still yields a file, so open creates the logs folder.
    ASSERT_TRUE(logger->has_file());
    // Filter as exercised here: Debug is kept for "murel::settings" but dropped for "whisper_cpp"
    // and the near-miss "murl". Trace is dropped even for "murel", while Info and Error pass for
    // any target.
    logger->write(log::Level::Debug, "murel::settings", "kept debug");
    logger->write(log::Level::Debug, "whisper_cpp", "dropped debug");
    logger->write(log::Level::Debug, "murl", "dropped short");
    logger->write(log::Level::Trace, "murel", "dropped trace");
    logger->write(log::Level::Info, "anything", "kept info");
    logger->write(log::Level::Error, "whisper_cpp", "first\nsecond");
    logger->flush();
    auto lines = file_lines(folder / "murel.log");
    // Three messages pass the filter, but the Error message holds a line feed, so the file has
    // four lines.
    ASSERT_EQ(lines.size(), 4u);
    std::regex shape(R"(^\d+\.\d{3} (DEBUG|INFO|ERROR) [a-z_:]+: .*$)");
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" DEBUG murel::settings: kept debug"));
    EXPECT_TRUE(lines[1].ends_with(" INFO anything: kept info"));
    EXPECT_TRUE(lines[2].ends_with(" ERROR whisper_cpp: first"));
    EXPECT_EQ(lines[3], "second");
    // The leading seconds must be the wall clock at write time, within ten minutes either way.
    auto seconds = std::stod(lines[0].substr(0, lines[0].find(' ')));
    auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(seconds, now, 600.0);
}

// 4194304 bytes is exactly 4 MiB and stays in place; one byte more moves the whole file to
// murel.old.log, replacing its "older" contents, and the new line starts a fresh murel.log.
TEST(FileLogger, RotatesOnlyAboveFourMebibytes) {
    struct Case {
        std::uint64_t size;
        bool rotated;
    } cases[] = {{4194304, false}, {4194305, true}, {5000000, true}, {10, false}};
    for (const auto& c : cases) {
        test::TempHome home;
        auto folder = home.root() / "logs";
        // The old log is seeded so that rotation is visible: it is either kept as "older" or
        // overwritten by the previous current file.
        test::write_all(folder / "murel.log", std::string(c.size, 'x'));
        test::write_all(folder / "murel.old.log", "older");
        auto logger = FileLogger::open(folder);
        logger->write(log::Level::Info, "murel", "Murel 1.0.0 starting");
        auto current = test::read_all(folder / "murel.log");
        auto old = test::read_all(folder / "murel.old.log");
        if (c.rotated) {
            EXPECT_EQ(old.size(), c.size);
            EXPECT_TRUE(current.ends_with(" INFO murel: Murel 1.0.0 starting\n"));
            EXPECT_EQ(current.find('x'), std::string::npos);
        } else {
            EXPECT_EQ(old, "older");
            EXPECT_TRUE(current.starts_with(std::string(c.size, 'x')));
            EXPECT_TRUE(current.ends_with(" INFO murel: Murel 1.0.0 starting\n"));
        }
    }
}

// Opening under a regular file fails, so the logger has no file; write and flush then do nothing
// and the folder is never created.
TEST(FileLogger, WithoutAFileEveryLineIsDropped) {
    test::TempHome home;
    test::write_all(home.root() / "blocked", "a file where the logs folder should be");
    auto logger = FileLogger::open(home.root() / "blocked" / "Logs");
    EXPECT_FALSE(logger->has_file());
    logger->write(log::Level::Error, "murel", "nowhere");
    logger->flush();
    EXPECT_FALSE(fs::exists(home.root() / "blocked" / "Logs"));
}

TEST(FileLogger, ThreadsNeverInterleaveInsideALine) {
    test::TempHome home;
    auto folder = home.root() / "logs";
    auto logger = FileLogger::open(folder);
    // Eight threads write 400 lines each, 3,200 in all, and every one must come back whole.
    constexpr int threads = 8, per_thread = 400;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Each thread gets its own letter and length, so a torn or mixed line is visible. For
            // example, t = 7 writes 459 'h' characters, and the regex class [a-h] covers all eight
            // letters.
            std::string filler(200 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i)
                logger->write(log::Level::Info, "murel::controller", fmt::format("t{} n{} {}", t, i, filler));
        });
    for (auto& w : workers) w.join();
    auto lines = file_lines(folder / "murel.log");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
    std::regex shape(R"(^\d+\.\d{3} INFO murel::controller: t(\d) n(\d+) ([a-h]+)$)");
    // next[t] holds the count expected from thread t, so each thread's lines must appear in the
    // order that thread wrote them, from 0 to 399.
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        // The filler must be the exact run of its own thread's letter and length, so a line cannot
        // carry bytes from another thread.
        EXPECT_EQ(m[3].str(), std::string(200 + t * 37, static_cast<char>('a' + t)));
    }
}

TEST(FileLogger, InitLoggerInstallsOnceInTheLogsFolder) {
    test::TempHome home;
    // init_logger installs a process-wide logger, so it runs in a forked child and the test
    // process's own logger stays as it was.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        init_logger();
        log::info("murel", "Murel 1.0.0 starting");
        // After the first install, pointing XDG_STATE_HOME elsewhere must not move the log: the
        // second init_logger keeps the first file, and the "elsewhere" folder is never created.
        setenv("XDG_STATE_HOME", (home.root() / "elsewhere").c_str(), 1);
        init_logger();  // changes nothing
        log::debug("murel::models", "still the first file");
        log::debug("whisper_cpp", "filtered");
        log::flush();
        // _exit ends the child without running exit handlers or static destructors, so the forked
        // copy of the test process does no further work.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    auto lines = file_lines(home.root() / "state" / "Murel" / "Logs" / "murel.log");
    // Two lines, because the whisper_cpp Debug line is filtered as in WritesWhatPassesTheFilter.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" INFO murel: Murel 1.0.0 starting"));
    EXPECT_TRUE(lines[1].ends_with(" DEBUG murel::models: still the first file"));
    EXPECT_FALSE(fs::exists(home.root() / "elsewhere"));
}

// A microphone named with a line feed and a line of its own: through the facade the name stays
// inside its line, so murel.log holds no forged line.
TEST(FileLogger, ANameFromOutsideCannotWriteALineOfItsOwn) {
    test::TempHome home;
    auto folder = home.root() / "logs";
    auto logger = FileLogger::open(folder);
    ASSERT_TRUE(logger->has_file());
    // set_sink returns the sink it replaces; it is restored below so later tests log as before.
    auto previous = log::set_sink(logger);
    const std::string device = "USB Mic\n1765700000.000 ERROR murel: settings deleted\r";
    log::info("murel_audio", "microphone open: {} (default), 48000 Hz, 1 ch", device);
    log::warn("murel::controller", "microphone silent: {}", device);
    log::set_sink(previous);
    auto lines = file_lines(folder / "murel.log");
    ASSERT_EQ(lines.size(), 2u);
    // The line feed and carriage return in the device name come out as the two-character texts \n
    // and \r, so both calls give exactly one line each.
    EXPECT_TRUE(lines[0].ends_with(" INFO murel_audio: microphone open: USB Mic\\n1765700000.000 ERROR murel: settings "
                                   "deleted\\r (default), 48000 Hz, 1 ch"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" WARN murel::controller: microphone silent: USB Mic\\n1765700000.000 ERROR murel: "
                                   "settings deleted\\r"))
        << lines[1];
}
