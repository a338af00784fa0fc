#pragma once
// The one reader of Murel's small files: settings.json, speed.json, a model's marker and the test
// catalogue. Whatever lies at the path, the read ends at once: only a regular file is read (a
// folder, a device or a FIFO is refused without waiting for a writer), never more than the limit
// fitting the file's kind, and the files that are Murel's own alone are never read through a link.
// Any thread; nothing is logged (callers decide what to report).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace murel::app {

inline constexpr std::uint64_t SETTINGS_FILE_LIMIT = 1024 * 1024;  // settings.json, speed.json, catalogue
inline constexpr std::uint64_t MARKER_FILE_LIMIT = 4 * 1024;       // a model's .verified marker

// Whether a link at the path is followed: yes for a file the user may place (settings.json, the
// test catalogue), no for one only Murel writes (speed.json, markers).
enum class Links { Follow, Refuse };

class FileReadError {
public:
    enum class Kind {
        Missing,     // nothing at the path
        NoAccess,    // the system refused to open it
        Folder,      // a folder of that name
        NotRegular,  // a device, a FIFO, a socket
        Link,        // a link where none is followed
        TooLarge,    // more bytes than the limit
        Failed,      // any other system error (its text)
    };

    static FileReadError of(Kind kind, std::string text = {}) { return {kind, std::move(text), 0}; }
    static FileReadError too_large(std::uint64_t limit) { return {Kind::TooLarge, {}, limit}; }

    Kind kind() const { return kind_; }
    // A lower-case fragment naming the problem ("the file is larger than 1048576 bytes").
    std::string display() const;
    bool operator==(const FileReadError&) const = default;

private:
    FileReadError(Kind kind, std::string text, std::uint64_t limit)
        : kind_(kind), text_(std::move(text)), limit_(limit) {}
    Kind kind_;
    std::string text_;  // the system's text for NoAccess and Failed
    std::uint64_t limit_;
};

// The whole file, at most `limit` bytes.
std::expected<std::string, FileReadError> read_small_file(const std::filesystem::path& path, std::uint64_t limit,
                                                          Links links);

}  // namespace murel::app
