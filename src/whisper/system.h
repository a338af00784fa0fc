#pragma once
// The operating-system calls of the binding: the program folder, the processor count and the
// model file reads.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace murel::whisper::sys {

// The folder holding the running executable, or none when the system cannot tell.
std::optional<std::filesystem::path> program_folder();

// The logical processors this program may use: those in the calling thread's affinity set (which
// the threads it starts inherit; Linux: sched_getaffinity, Windows: the process's affinity mask)
// where that is fewer than all; else all as the system reports them (0 when it reports none).
unsigned logical_processors();

// An open file read sequentially; closed when dropped.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens for reading; on failure returns none and sets `error` to the system's text.
    static std::optional<File> open(const std::filesystem::path& path, std::string& error);

    struct Read {
        std::size_t count = 0;     // bytes read; 0 with no error = end of file
        std::optional<std::string> error;  // the system's text for a failed read
    };
    // One read of at most `size` bytes; an interrupted read is repeated.
    Read read(void* destination, std::size_t size);

private:
    void close();
    void* handle_ = nullptr;  // the platform's handle, or null
};

}  // namespace murel::whisper::sys
