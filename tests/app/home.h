/*
 * TempHome changes the process environment only through set, which keeps each variable's value
 * from before its first change, so the destructor can restore or unset every one and then delete
 * the folder tree. read_all and write_all move a file's bytes unchanged, in binary mode.
 */
#pragma once
// A private home for a test: HOME and the XDG base folders point into a fresh folder under the
// build tree, and the language variables are fixed, so nothing of the real user is read or written.
#include "speech.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace murel::test {

class TempHome {
public:
    // Only the home folder is created here; config, data and state are left for the code under
    // test to make.
    TempHome() : root_(temp_dir("app-home")) {
        set("HOME", (root_ / "home").string());
        set("XDG_CONFIG_HOME", (root_ / "config").string());
        set("XDG_DATA_HOME", (root_ / "data").string());
        set("XDG_STATE_HOME", (root_ / "state").string());
        set("LANGUAGE", "de_DE.UTF-8");
        set("LC_ALL", std::nullopt);
        set("LC_MESSAGES", std::nullopt);
        set("LANG", "de_DE.UTF-8");
        set("DISPLAY", std::nullopt);
        set("GSETTINGS_BACKEND", "memory");
        std::filesystem::create_directories(root_ / "home");
    }
    ~TempHome() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }

    void set(const std::string& name, const std::optional<std::string>& value) {
        // Only the first change of a name records the old value, so setting HOME twice still
        // restores the value it had before this TempHome.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string read_all(const std::filesystem::path& path) {
    // A missing file gives an empty string, since nothing can be read from it.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_all(const std::filesystem::path& path, const std::string& bytes) {
    // Missing parent folders are made first; trunc replaces any earlier content.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace murel::test
