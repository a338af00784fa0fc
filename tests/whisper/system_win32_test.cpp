// The engine binding's system calls on Windows (run under Wine): the program folder of a program
// started from a folder with spaces and non-ASCII letters, the processor count (all, and a process
// confined to some of them), and model file reads: whole files read in pieces through a non-ASCII
// path, a missing file and one another program holds without sharing.
#include "whisper/system.h"

#include "windows_test.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>

namespace murel::whisper::sys {
namespace {

namespace fs = std::filesystem;
using murel::testing::environment;
using murel::testing::read_all;
using murel::testing::run_child;
using murel::testing::self_path;
using murel::testing::TempFolder;
using murel::testing::write_all;

// The child: its program folder, written where the parent asked.
TEST(SystemChild, DISABLED_ProgramFolder) {
    auto record = environment(L"MUREL_RECORD");
    ASSERT_TRUE(record);
    auto folder = program_folder();
    ASSERT_TRUE(folder);
    write_all(fs::path(*record), from_wide(folder->wstring()));
}

// (Wine 8 starts no program from a path longer than 260 characters, so the longer buffer the call
// grows to is not reached here.)
TEST(System, ProgramFolderOfAProgramInANonAsciiFolderWithSpaces) {
    TempFolder root(L"Murel Ünïcødé мурель");
    fs::path folder = root.path() / L"папка з пробілами";
    fs::create_directories(folder);
    fs::path copy = folder / L"murel test.exe";
    ASSERT_TRUE(fs::copy_file(self_path(), copy));
    fs::path record = root.path() / L"record.txt";
    auto run = run_child("SystemChild.DISABLED_ProgramFolder", {{L"MUREL_RECORD", record.wstring()}}, copy);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(read_all(record), from_wide(folder.wstring()));
}

TEST(System, ProcessorCount) { EXPECT_GE(logical_processors(), 1u); }

// A process confined to some processors (its affinity mask) counts those only; the mask it had is
// put back afterwards.
TEST(System, ProcessorCountKeepsToTheProcessAffinityMask) {
    const HANDLE self = GetCurrentProcess();
    DWORD_PTR given = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(self, &given, &system));
    const auto given_count = static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(given)));
    if (given_count < 2) GTEST_SKIP() << "one processor: nothing to confine to";
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    struct Restore {
        HANDLE process;
        DWORD_PTR mask;
        ~Restore() { SetProcessAffinityMask(process, mask); }
    } restore{self, given};

    // The lowest `count` processors of the mask the process was given.
    auto lowest = [&](unsigned count) {
        DWORD_PTR mask = 0;
        for (DWORD_PTR rest = given; count > 0 && rest != 0; --count) {
            const DWORD_PTR bit = rest & (~rest + 1);
            mask |= bit;
            rest &= ~bit;
        }
        return mask;
    };
    struct Case {
        DWORD_PTR mask;
        unsigned expected;
    } cases[] = {
        {lowest(1), 1},
        {lowest(2), 2},
        {given, std::min(given_count, static_cast<unsigned>(info.dwNumberOfProcessors))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        ASSERT_TRUE(SetProcessAffinityMask(self, c.mask));
        EXPECT_EQ(logical_processors(), c.expected);
    }
}

TEST(System, FilesAreReadWholeInPiecesThroughNonAsciiPaths) {
    TempFolder folder(L"Murel модель");
    fs::path path = folder.path() / L"ggml-тест ✓.bin";
    std::string bytes;
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7 % 256);
    write_all(path, bytes);

    std::string error;
    auto file = File::open(path, error);
    ASSERT_TRUE(file) << error;
    std::string got;
    char piece[4099];
    for (;;) {
        auto read = file->read(piece, sizeof piece);
        ASSERT_FALSE(read.error) << *read.error;
        if (read.count == 0) break;
        got.append(piece, read.count);
    }
    EXPECT_EQ(got, bytes);
    // The file is open for reading only: another reader may open it meanwhile.
    HANDLE other = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
}

TEST(System, FilesThatCannotBeOpenedGiveTheReason) {
    TempFolder folder(L"Murel модель");
    std::string error;
    EXPECT_FALSE(File::open(folder.path() / L"missing.bin", error));
    EXPECT_FALSE(error.empty());

    // Another program holds the file and shares nothing.
    fs::path held = folder.path() / L"held.bin";
    write_all(held, "lmgg");
    HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    std::string held_error;
    EXPECT_FALSE(File::open(held, held_error));
    EXPECT_FALSE(held_error.empty());
    EXPECT_NE(held_error, error);
    CloseHandle(holder);

    File none;
    char byte;
    auto read = none.read(&byte, 1);
    EXPECT_EQ(read.count, 0u);
    EXPECT_TRUE(read.error);
}

}  // namespace
}  // namespace murel::whisper::sys
