// Stored files on Windows (run under Wine): settings, speed record and log in a non-ASCII user
// folder, the replacement of settings.json while another handle reads it, and the sharing modes of
// the model store's files.
#include "app/store/logger.h"
#include "app/store/models.h"
#include "app/store/settings.h"
#include "app/store/small_file.h"
#include "app/store/speed.h"
#include "app/system/system.h"
#include "common/utf.h"

#include "windows_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace murel::app {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::RedirectedUserFolder;
using testing::TempFolder;
using testing::write_all;

Settings sample_settings() {
    Settings s = default_settings();
    s.languages = {"uk", "de", "en"};
    s.hotkey = Hotkey::F9;
    s.insert_method = InsertMethod::Type;
    s.launch_at_login = false;
    s.microphone = "Мікрофон (USB Audio) «studio»";
    s.setup_done = true;
    return s;
}

TEST(StoredFiles, SettingsAndSpeedLiveInTheNonAsciiRoamingFolder) {
    RedirectedUserFolder user;
    fs::path folder = user.roaming() / L"Murel";
    EXPECT_EQ(settings_path().wstring(), (folder / L"settings.json").wstring());
    EXPECT_EQ(speed_path().wstring(), (folder / L"speed.json").wstring());

    auto startup = startup_settings();  // first run: the file is written at once
    EXPECT_TRUE(startup.first_run);
    EXPECT_TRUE(fs::exists(folder / L"settings.json"));

    Settings saved = sample_settings();
    ASSERT_TRUE(write_settings(saved));
    EXPECT_FALSE(fs::exists(folder / L"settings.json.tmp"));
    EXPECT_EQ(read_all(folder / L"settings.json"), pretty_settings(saved));
    EXPECT_EQ(load_settings(), saved);
    EXPECT_FALSE(startup_settings().first_run);

    Speed speed{1.25, std::nullopt};
    ASSERT_TRUE(write_speed(speed));
    EXPECT_EQ(read_all(folder / L"speed.json"), R"({"gpu":1.25,"cpu":null})");
    EXPECT_EQ(load_speed(), speed);
    // A second record replaces the first.
    ASSERT_TRUE(write_speed({1.5, 2.0}));
    EXPECT_EQ(read_all(folder / L"speed.json"), R"({"gpu":1.5,"cpu":2.0})");
    EXPECT_FALSE(fs::exists(folder / L"speed.json.tmp"));
}

TEST(StoredFiles, LanguageCodesAreLowerCasedWhenLoaded) {
    RedirectedUserFolder user;
    fs::create_directories(user.roaming() / L"Murel");
    Settings s = sample_settings();
    s.languages = {" UK ", "De", "uk", "xx"};
    write_all(user.roaming() / L"Murel" / L"settings.json", pretty_settings(s));
    EXPECT_EQ(load_settings().languages, (std::vector<std::string>{"uk", "de"}));
}

// Another program has settings.json open while a save replaces it: the replacement is all or
// nothing, and once the reader is gone the next save goes through.
TEST(StoredFiles, SettingsReplacementWhileAnotherHandleReads) {
    struct Case {
        const char* name;
        DWORD share;
        bool may_replace;  // whether the system may let the rename through at all
    };
    const std::vector<Case> cases = {
        // The reader lets others delete the file (a rename over it may or may not be allowed).
        {"reader shares delete", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        // The reader forbids it (an editor, a plain C runtime open): the rename is refused.
        {"reader does not share delete", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RedirectedUserFolder user;
        Settings before = sample_settings();
        ASSERT_TRUE(write_settings(before));
        std::string old_bytes = read_all(settings_path());

        HANDLE reader = CreateFileW(settings_path().c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        Settings after = before;
        after.languages = {"fr"};
        auto result = write_settings(after);

        std::string seen(old_bytes.size() + 16, '\0');
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(reader, seen.data(), static_cast<DWORD>(seen.size()), &got, nullptr));
        seen.resize(got);
        EXPECT_EQ(seen, old_bytes) << "the open handle reads the file it opened";

        if (result) {
            EXPECT_TRUE(c.may_replace);
            EXPECT_EQ(load_settings(), after);
        } else {
            EXPECT_EQ(result.error().value(), ERROR_ACCESS_DENIED) << result.error().message();
            EXPECT_EQ(read_all(settings_path()), old_bytes) << "the old file stays as it was";
        }
        CloseHandle(reader);
        // Once the reader is gone, a save goes through (over a left-over temporary file too).
        ASSERT_TRUE(write_settings(after));
        EXPECT_EQ(load_settings(), after);
        EXPECT_FALSE(fs::exists(settings_path().wstring() + L".tmp"));
    }
}

TEST(StoredFiles, LogFileInTheNonAsciiLocalFolderRotatesAndStaysShared) {
    RedirectedUserFolder user;
    fs::path folder = system::logs_dir();
    EXPECT_EQ(folder.wstring(), (user.local() / L"Murel" / L"Logs").wstring());
    fs::create_directories(folder);
    // A log above 4 MiB is moved aside at start-up.
    write_all(folder / L"murel.log", std::string(LOG_ROTATE_ABOVE + 1, 'x'));

    auto logger = FileLogger::open(folder);
    ASSERT_TRUE(logger->has_file());
    EXPECT_EQ(fs::file_size(folder / L"murel.old.log"), LOG_ROTATE_ABOVE + 1);
    logger->write(log::Level::Warn, "murel::test", "Привіт, «світ» ✓");
    logger->flush();

    // Others may read, write and delete the log while it is open.
    HANDLE other = CreateFileW((folder / L"murel.log").c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    CloseHandle(other);
    std::string text = read_all(folder / L"murel.log");
    EXPECT_NE(text.find(" WARN murel::test: Привіт, «світ» ✓\n"), std::string::npos) << text;
    EXPECT_TRUE(DeleteFileW((folder / L"murel.log").c_str()));

    // A log of exactly 4 MiB stays.
    logger.reset();
    write_all(folder / L"murel.log", std::string(LOG_ROTATE_ABOVE, 'y'));
    fs::remove(folder / L"murel.old.log");
    logger = FileLogger::open(folder);
    EXPECT_FALSE(fs::exists(folder / L"murel.old.log"));
    EXPECT_EQ(fs::file_size(folder / L"murel.log"), LOG_ROTATE_ABOVE);
}

TEST(StoredFiles, LogTimeIsTheSystemsWallClock) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    double expected =
        seconds_from_file_time((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    EXPECT_NEAR(detail::log_clock_seconds(), expected, 5.0);
}

// ---- Hostile files ----

TEST(HostileFiles, TheSmallFileReaderRefusesFoldersAndLargeFilesAtOnce) {
    TempFolder folder(L"Чужі файли");
    fs::create_directories(folder.path() / L"settings.json");
    write_all(folder.path() / L"big.json", "{");
    fs::resize_file(folder.path() / L"big.json", 100 * 1024 * 1024);
    write_all(folder.path() / L"marker", std::string(MARKER_FILE_LIMIT, 'a'));
    using K = FileReadError::Kind;
    for (auto links : {Links::Follow, Links::Refuse}) {
        EXPECT_EQ(read_small_file(folder.path() / L"settings.json", SETTINGS_FILE_LIMIT, links).error().kind(), K::Folder);
        EXPECT_EQ(read_small_file(folder.path() / L"big.json", SETTINGS_FILE_LIMIT, links).error(),
                  FileReadError::too_large(SETTINGS_FILE_LIMIT));
        EXPECT_EQ(read_small_file(folder.path() / L"missing", SETTINGS_FILE_LIMIT, links).error().kind(), K::Missing);
        EXPECT_EQ(read_small_file(folder.path() / L"marker", MARKER_FILE_LIMIT, links).value().size(), MARKER_FILE_LIMIT);
        EXPECT_EQ(read_small_file(folder.path() / L"marker", MARKER_FILE_LIMIT - 1, links).error().kind(), K::TooLarge);
    }
}

// An unusable settings.json is kept beside it, each under a name of its own, before the defaults
// take its place; a huge one too.
TEST(HostileFiles, UnreadableSettingsAreKeptBeside) {
    RedirectedUserFolder user;
    const fs::path kept = settings_path().wstring() + L".unreadable-1";
    const fs::path second = settings_path().wstring() + L".unreadable-2";
    fs::create_directories(settings_path().parent_path());
    write_all(settings_path(), "{\"use_gpu\": 1}");
    auto start = startup_settings();
    EXPECT_EQ(start.settings, default_settings());
    EXPECT_EQ(start.kept, kept);
    EXPECT_EQ(read_all(kept), "{\"use_gpu\": 1}");
    EXPECT_EQ(read_all(settings_path()), pretty_settings(default_settings()));

    write_all(settings_path(), "{");
    fs::resize_file(settings_path(), 100 * 1024 * 1024);
    start = startup_settings();
    EXPECT_EQ(start.settings, default_settings());
    EXPECT_EQ(start.kept, second);
    EXPECT_EQ(fs::file_size(second), 100u * 1024 * 1024);
    EXPECT_EQ(read_all(kept), "{\"use_gpu\": 1}");  // the older copy stays
    EXPECT_EQ(read_all(settings_path()), pretty_settings(default_settings()));

    write_all(speed_path(), "{");
    fs::resize_file(speed_path(), 100 * 1024 * 1024);
    EXPECT_EQ(load_speed(), Speed{});
}

// A save never leaves its temporary file behind: a stale one is replaced, a failed one removed.
TEST(HostileFiles, TheTemporaryFileIsMadeAnewAndNeverStays) {
    RedirectedUserFolder user;
    const fs::path tmp = settings_path().wstring() + L".tmp";
    fs::create_directories(settings_path().parent_path());
    write_all(tmp, std::string(10000, 'z'));  // left by an interrupted save
    Settings s = sample_settings();
    ASSERT_TRUE(write_settings(s));
    EXPECT_EQ(read_all(settings_path()), pretty_settings(s));
    EXPECT_FALSE(fs::exists(tmp));

    fs::remove(settings_path());
    fs::create_directories(settings_path());
    write_all(settings_path() / L"inside", "x");  // a folder with content where the file should be
    EXPECT_FALSE(write_settings(s).has_value());
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(read_all(settings_path() / L"inside"), "x");
}

// The temporary files of the settings and the speed record are always made anew (CREATE_NEW), never
// opened through what stands under their names: a hard link planted there to a file elsewhere (which
// an open of the existing name would write into) is removed as a name, and the file elsewhere stays.
TEST(HostileFiles, TemporaryFilesAreNeverOpenedThroughAPlantedName) {
    RedirectedUserFolder user;
    TempFolder elsewhere(L"Чужое");
    fs::create_directories(settings_path().parent_path());
    const std::pair<fs::path, std::function<bool()>> saves[] = {
        {settings_path().wstring() + L".tmp", [] { return write_settings(sample_settings()).has_value(); }},
        {speed_path().wstring() + L".tmp", [] { return write_speed(Speed{1.5, std::nullopt}); }},
    };
    for (const auto& [tmp, save] : saves) {
        SCOPED_TRACE(tmp.filename().string());
        const fs::path victim = elsewhere.path() / tmp.filename();
        write_all(victim, "keep me");
        ASSERT_TRUE(CreateHardLinkW(tmp.c_str(), victim.c_str(), nullptr)) << GetLastError();
        EXPECT_TRUE(save());
        EXPECT_EQ(read_all(victim), "keep me");
        EXPECT_FALSE(fs::exists(tmp));
    }
    EXPECT_EQ(load_settings(), sample_settings());
    EXPECT_EQ(load_speed(), (Speed{1.5, std::nullopt}));
}

// A file symbolic link, or false when this system makes none. Wine (8.0) makes none: its
// CreateSymbolicLinkW reports success and makes nothing, it cannot set reparse points at all, and a
// Unix link in its folders is followed as though it were the file; Windows makes one without
// privileges in developer mode.
bool make_file_link(const fs::path& link, const fs::path& target) {
    CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Where the system makes no links (Wine), file links as Windows has them, at the calls the stored
// files make: the program's own imports of CreateFileW, GetFileInformationByHandle, CloseHandle,
// DeleteFileW and MoveFileExW are replaced while an object lives. A link is a placeholder file under
// its name with a target: opened with FILE_FLAG_OPEN_REPARSE_POINT it is the link itself, whose
// information has FILE_ATTRIBUTE_REPARSE_POINT; opened without, it is its target (created, emptied
// or written as the call says); CREATE_NEW finds it there; deleting or replacing it removes the link.
class EmulatedLinks {
public:
    EmulatedLinks() {
        current_ = this;
        patch("CreateFileW", reinterpret_cast<void*>(&create_file), &real_create_);
        patch("GetFileInformationByHandle", reinterpret_cast<void*>(&information), &real_information_);
        patch("CloseHandle", reinterpret_cast<void*>(&close_handle), &real_close_);
        patch("DeleteFileW", reinterpret_cast<void*>(&delete_file), &real_delete_);
        patch("MoveFileExW", reinterpret_cast<void*>(&move_file), &real_move_);
    }
    ~EmulatedLinks() {
        for (auto& [slot, original] : patched_) write_slot(slot, original);
        current_ = nullptr;
    }
    EmulatedLinks(const EmulatedLinks&) = delete;
    EmulatedLinks& operator=(const EmulatedLinks&) = delete;

    // Whether every import was found (the program calls them through its own import table).
    bool complete() const { return patched_.size() == 5; }
    void plant(const fs::path& link, const fs::path& target) {
        write_all(link, "a link's own bytes");
        links_[key(link.wstring())] = target.wstring();
    }
    void remove(const fs::path& link) {
        links_.erase(key(link.wstring()));
        fs::remove(link);
    }

private:
    using CreateFileFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    using InformationFn = BOOL(WINAPI*)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
    using CloseFn = BOOL(WINAPI*)(HANDLE);
    using DeleteFn = BOOL(WINAPI*)(LPCWSTR);
    using MoveFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);

    static std::wstring key(const std::wstring& path) {
        wchar_t full[MAX_PATH * 4];
        const DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
        std::wstring out = n && n < MAX_PATH * 4 ? std::wstring(full, n) : path;
        for (auto& c : out) c = c == L'/' ? L'\\' : static_cast<wchar_t>(towlower(c));
        return out;
    }
    const std::wstring* target_of(LPCWSTR path) const {
        if (!path) return nullptr;
        auto it = links_.find(key(path));
        return it == links_.end() ? nullptr : &it->second;
    }

    static HANDLE WINAPI create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                     DWORD disposition, DWORD flags, HANDLE model) {
        auto& self = *current_;
        auto real = reinterpret_cast<CreateFileFn>(self.real_create_);
        const std::wstring* target = self.target_of(path);
        if (!target) return real(path, access, share, security, disposition, flags, model);
        if (disposition == CREATE_NEW) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        if (!(flags & FILE_FLAG_OPEN_REPARSE_POINT))
            return real(target->c_str(), access, share, security, disposition, flags, model);
        HANDLE link = real(path, access, share, security, disposition == CREATE_ALWAYS ? OPEN_ALWAYS : disposition,
                           flags, model);
        if (link != INVALID_HANDLE_VALUE) self.link_handles_.insert(link);
        return link;
    }
    static BOOL WINAPI information(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
        auto& self = *current_;
        const BOOL ok = reinterpret_cast<InformationFn>(self.real_information_)(file, info);
        if (ok && self.link_handles_.contains(file)) info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        return ok;
    }
    static BOOL WINAPI close_handle(HANDLE file) {
        auto& self = *current_;
        self.link_handles_.erase(file);
        return reinterpret_cast<CloseFn>(self.real_close_)(file);
    }
    static BOOL WINAPI delete_file(LPCWSTR path) {
        auto& self = *current_;
        const BOOL ok = reinterpret_cast<DeleteFn>(self.real_delete_)(path);
        if (ok && path) self.links_.erase(key(path));
        return ok;
    }
    static BOOL WINAPI move_file(LPCWSTR from, LPCWSTR to, DWORD flags) {
        auto& self = *current_;
        const BOOL ok = reinterpret_cast<MoveFn>(self.real_move_)(from, to, flags);
        if (ok && to) self.links_.erase(key(to));
        return ok;
    }

    static void write_slot(void** slot, void* value) {
        DWORD old = 0;
        VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
        *slot = value;
        VirtualProtect(slot, sizeof *slot, old, &old);
    }
    // Replaces `function` in this program's import table; `original` receives what was there.
    void patch(const char* function, void* replacement, void** original) {
        auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
        auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name;
             ++import) {
            auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
            for (; names->u1.AddressOfData; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
                auto** slot = reinterpret_cast<void**>(&slots->u1.Function);
                *original = *slot;
                patched_.emplace_back(slot, *slot);
                write_slot(slot, replacement);
                return;
            }
        }
    }

    static inline EmulatedLinks* current_ = nullptr;
    void* real_create_ = nullptr;
    void* real_information_ = nullptr;
    void* real_close_ = nullptr;
    void* real_delete_ = nullptr;
    void* real_move_ = nullptr;
    std::vector<std::pair<void**, void*>> patched_;
    std::map<std::wstring, std::wstring> links_;
    std::set<HANDLE> link_handles_;
};

// Links as the system makes them, or emulated where it makes none.
class PlantedLinks {
public:
    explicit PlantedLinks(const fs::path& probe_folder) {
        if (!make_file_link(probe_folder / L"probe", probe_folder / L"missing")) emulated_.emplace();
        fs::remove(probe_folder / L"probe");
    }
    bool ready() const { return !emulated_ || emulated_->complete(); }
    bool emulated() const { return emulated_.has_value(); }
    bool plant(const fs::path& link, const fs::path& target) {
        if (!emulated_) return make_file_link(link, target);
        emulated_->plant(link, target);
        return true;
    }
    void remove(const fs::path& link) {
        if (emulated_) emulated_->remove(link);
        else fs::remove(link);
    }

private:
    std::optional<EmulatedLinks> emulated_;
};

// Links planted where Murel keeps its own files: speed figures, markers, partial downloads and the
// log are never read or written through one, the temporary files replace one without writing through
// it, and the user's own settings.json may be a link (it is read, and replaced by a file when saved).
TEST(HostileFiles, PlantedLinksAreNeverFollowedWhereTheFilesAreMurelsOwn) {
    RedirectedUserFolder user;
    TempFolder elsewhere(L"Чужое");
    PlantedLinks links(elsewhere.path());
    ASSERT_TRUE(links.ready()) << "the file calls to emulate links at are not in this program's imports";
    const fs::path victim = elsewhere.path() / L"victim";
    const fs::path logs = user.local() / L"Murel" / L"Logs";
    fs::create_directories(settings_path().parent_path());
    fs::create_directories(logs);
    fs::create_directories(elsewhere.path() / L"models");
    Settings mine = sample_settings();
    const std::string good_speed = R"({"gpu":1.0,"cpu":null})";
    using detail::OpenMode;
    struct Case {
        const char* name;
        fs::path at;
        std::string victim_bytes;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"speed.json", speed_path(), good_speed, [] { EXPECT_EQ(load_speed(), Speed{}); }},
        {"speed.json as a small file of Murel's own", speed_path(), good_speed,
         [] {
             EXPECT_EQ(read_small_file(speed_path(), SETTINGS_FILE_LIMIT, Links::Refuse).error().kind(),
                       FileReadError::Kind::Link);
         }},
        {"settings.json, the user's own", settings_path(), pretty_settings(mine),
         [&] {
             EXPECT_EQ(load_settings(), mine);
             ASSERT_TRUE(write_settings(default_settings()));  // the link is replaced, not written through
             EXPECT_EQ(load_settings(), default_settings());
         }},
        {"settings.json.tmp", settings_path().wstring() + L".tmp", "keep me",
         [] { EXPECT_TRUE(write_settings(sample_settings()).has_value()); }},
        {"speed.json.tmp", speed_path().wstring() + L".tmp", "keep me", [] { EXPECT_TRUE(write_speed(Speed{})); }},
        {"a partial download", elsewhere.path() / L"models" / L"ggml-base.bin.part", "keep me",
         [&] {
             std::string error;
             EXPECT_EQ(detail::open_file(elsewhere.path() / L"models" / L"ggml-base.bin.part", OpenMode::Append, error),
                       -1);
             EXPECT_EQ(error, "the file is a link, which is not followed");
         }},
        {"a marker", elsewhere.path() / L"models" / L"ggml-base.bin.verified", "keep me",
         [&] {
             std::string error;
             EXPECT_EQ(detail::open_file(elsewhere.path() / L"models" / L"ggml-base.bin.verified", OpenMode::Truncate,
                                         error),
                       -1);
             EXPECT_EQ(error, "the file is a link, which is not followed");
         }},
        {"murel.log", logs / L"murel.log", "keep me",
         [&] {
             auto logger = FileLogger::open(logs);
             EXPECT_FALSE(logger->has_file());
             EXPECT_TRUE(logger->problem().ends_with(" cannot be opened: it is a link, which is not followed"))
                 << logger->problem();
             logger->write(log::Level::Error, "murel", "line");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_all(victim, c.victim_bytes);
        links.remove(c.at);
        ASSERT_TRUE(links.plant(c.at, victim));
        c.check();
        EXPECT_EQ(read_all(victim), c.victim_bytes);  // what the link pointed to is untouched
        links.remove(c.at);
    }
}

// A hard link planted as a partial download, a marker or murel.log (a second name of a file in
// another folder): the store's writes refuse it before touching its content, and a new marker and
// the log set it aside (the name removed) and start anew. The file elsewhere keeps its bytes.
TEST(HostileFiles, HardLinkedFilesAreSetAsideNeverWrittenThrough) {
    RedirectedUserFolder user;
    TempFolder elsewhere(L"Чужое");
    const fs::path victim = elsewhere.path() / L"victim";
    const ModelFile entry{"ggml-base.bin", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                          "owner/models", "0123456789012345678901234567890123456789", 3, false};
    const fs::path logs = system::logs_dir();
    auto refused = [](detail::OpenMode mode) {
        return [mode](const fs::path& at) {
            std::string error;
            EXPECT_EQ(detail::open_file(at, mode, error), -1);
            EXPECT_EQ(error, detail::OTHER_NAMES_ERROR);
        };
    };
    struct Case {
        const char* name;
        fs::path at;
        std::function<void(const fs::path& at)> write;
    };
    const std::vector<Case> cases = {
        {"a partial download, resumed", partial_path(entry), refused(detail::OpenMode::Append)},
        {"a partial download, started again", partial_path(entry), refused(detail::OpenMode::Truncate)},
        {"a marker", verified_marker_path(entry),
         [&](const fs::path& at) {
             ASSERT_TRUE(write_verified_marker(entry).has_value());
             EXPECT_EQ(read_all(at), std::string(entry.sha256));
         }},
        {"murel.log", logs / L"murel.log",
         [&](const fs::path& at) {
             auto logger = FileLogger::open(logs);
             ASSERT_TRUE(logger->has_file()) << logger->problem();
             EXPECT_TRUE(logger->remark().ends_with(" had another name (a hard link); that name was removed and a new "
                                                    "log started"))
                 << logger->remark();
             logger->write(log::Level::Warn, "murel::test", "a line of the new log");
             logger->flush();
             logger.reset();
             EXPECT_NE(read_all(at).find(" WARN murel::test: a line of the new log"), std::string::npos);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_all(victim, "keep me");
        fs::create_directories(c.at.parent_path());
        fs::remove(c.at);
        ASSERT_TRUE(CreateHardLinkW(c.at.c_str(), victim.c_str(), nullptr)) << GetLastError();
        c.write(c.at);
        EXPECT_EQ(read_all(victim), "keep me");
    }
}

TEST(HostileFiles, ALogThatCannotBeOpenedOrRotatedIsNamed) {
    TempFolder folder(L"Журнал");
    fs::create_directories(folder.path() / L"dir" / L"murel.log");
    auto logger = FileLogger::open(folder.path() / L"dir");
    EXPECT_FALSE(logger->has_file());
    EXPECT_FALSE(logger->problem().empty());
    // The sentence for the settings page names the file (in UTF-8) and what follows.
    EXPECT_TRUE(logger->notice().starts_with("The log file " + from_wide((folder.path() / L"dir" / L"murel.log").wstring()) +
                                             " cannot be opened: "))
        << logger->notice();
    EXPECT_TRUE(logger->notice().ends_with(". Murel goes on without a log.")) << logger->notice();

    fs::create_directories(folder.path() / L"rotate" / L"murel.old.log");
    write_all(folder.path() / L"rotate" / L"murel.log", std::string(LOG_ROTATE_ABOVE + 1, 'x'));
    write_all(folder.path() / L"rotate" / L"murel.old.log" / L"inside", "x");
    logger = FileLogger::open(folder.path() / L"rotate");
    EXPECT_TRUE(logger->has_file());
    EXPECT_TRUE(logger->problem().starts_with("murel.log could not be moved to murel.old.log: ")) << logger->problem();
}

// ---- Model store files ----

// What a second opener may do while the store holds a file open in each mode.
TEST(ModelFiles, SharingModes) {
    using detail::OpenMode;
    struct Access {
        const char* name;
        DWORD access;
    };
    const std::vector<Access> others = {
        {"read", GENERIC_READ},
        {"write", GENERIC_WRITE},
        {"delete", DELETE},
    };
    struct Case {
        const char* name;
        OpenMode mode;
        bool read, write, remove;  // whether the other opener may
    };
    const std::vector<Case> cases = {
        {"hashing a model (read shared)", OpenMode::ReadShared, true, true, true},
        {"resuming a download (append)", OpenMode::Append, true, false, false},
        {"writing a marker (truncate)", OpenMode::Truncate, true, false, false},
    };
    TempFolder folder(L"Модели 模型");
    fs::path path = folder.path() / L"ggml-tiny.bin.part";
    for (const auto& c : cases) {
        write_all(path, "0123456789");
        std::string error;
        auto file = detail::open_file(path, c.mode, error);
        ASSERT_NE(file, -1) << c.name << ": " << error;
        for (const auto& other : others) {
            SCOPED_TRACE(std::string(c.name) + ", other opener wants " + other.name);
            bool expected = other.access == GENERIC_READ ? c.read : other.access == GENERIC_WRITE ? c.write : c.remove;
            // The other opener lets everyone do anything, so only the store's share mode decides.
            HANDLE h = CreateFileW(path.c_str(), other.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_EQ(h != INVALID_HANDLE_VALUE, expected);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
        EXPECT_TRUE(detail::close_file(file, error)) << error;
    }
}

TEST(ModelFiles, AppendTruncateReadAndLength) {
    using detail::OpenMode;
    TempFolder folder(L"Модели 模型");
    fs::path path = folder.path() / L"ggml-base.bin.part";
    std::string error;

    auto file = detail::open_file(path, OpenMode::Append, error);  // created
    ASSERT_NE(file, -1) << error;
    ASSERT_TRUE(detail::write_file(file, "abc", error)) << error;
    ASSERT_TRUE(detail::close_file(file, error));
    file = detail::open_file(path, OpenMode::Append, error);  // resumed at the end
    ASSERT_NE(file, -1) << error;
    EXPECT_EQ(detail::file_length(file), 3u);
    ASSERT_TRUE(detail::write_file(file, "defg", error)) << error;
    ASSERT_TRUE(detail::close_file(file, error));
    EXPECT_EQ(read_all(path), "abcdefg");

    file = detail::open_file(path, OpenMode::ReadShared, error);
    ASSERT_NE(file, -1) << error;
    EXPECT_EQ(detail::file_length(file), 7u);
    char buffer[4];
    EXPECT_EQ(detail::read_file(file, buffer, sizeof buffer, error), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(detail::read_file(file, buffer, sizeof buffer, error), 3);
    EXPECT_EQ(detail::read_file(file, buffer, sizeof buffer, error), 0);  // the end
    ASSERT_TRUE(detail::close_file(file, error));

    file = detail::open_file(path, OpenMode::Truncate, error);
    ASSERT_NE(file, -1) << error;
    EXPECT_EQ(detail::file_length(file), 0u);
    ASSERT_TRUE(detail::write_file(file, "v", error));
    ASSERT_TRUE(detail::close_file(file, error));
    EXPECT_EQ(read_all(path), "v");
}

TEST(ModelFiles, ErrorsCarryTheSystemsText) {
    TempFolder folder;
    std::string error;
    auto file = detail::open_file(folder.path() / L"missing.bin", detail::OpenMode::ReadShared, error);
    EXPECT_EQ(file, -1);
    EXPECT_EQ(error, std::system_category().message(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(error.empty());

    error.clear();
    file = detail::open_file(folder.path() / L"no folder" / L"x.part", detail::OpenMode::Append, error);
    EXPECT_EQ(file, -1);
    EXPECT_EQ(error, std::system_category().message(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace murel::app
