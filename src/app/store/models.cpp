/*
 * Keeps the catalogue's model files in the models folder and fetches them with resume.
 * download_model takes the entry's own lock and returns at once when model_ready holds or an
 * existing file verifies. Otherwise it tries each address from source_addresses through attempt.
 * attempt resumes from F.part, buffers the HTTP body into 1 MiB blocks through the callbacks, and
 * hands over to finish, which verifies the partial, renames it to F and writes F.verified holding
 * the digest. A fatal attempt error ends the call; any other failure moves on to the next source.
 */
#include "app/store/models.h"

#include "app/store/small_file.h"
#include "app/system/system.h"
#include "common/log.h"
#include "common/utf.h"

#include <cctype>
#include <chrono>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

namespace murel::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MODELS_TARGET = "murel::models";
// The same block size serves the write buffer in attempt and the read size in sha256_file.
constexpr std::size_t BLOCK = 1 << 20;  // 1 MiB
// Progress is reported at most once per 250 ms of steady clock while the body arrives, and also
// when the head is accepted and when the body ends.
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(250);

// Guards current_sources; model_sources copies it under the lock, so a reader never sees a
// half-replaced value.
std::mutex sources_mutex;
ModelSources current_sources;

// One lock per catalogue file, so two calls for the same entry never share a partial file.
std::mutex& entry_lock(std::string_view file) {
    // map_mutex guards only the map. Each mutex sits in a unique_ptr, so its address stays put as
    // the map grows, and no entry is ever erased, so the returned reference stays valid for the
    // process's life.
    static std::mutex map_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
    std::lock_guard guard(map_mutex);
    auto it = locks.find(file);
    if (it == locks.end()) it = locks.emplace(std::string(file), std::make_unique<std::mutex>()).first;
    return *it->second;
}

// A plain-HTTP address whose host is this computer: "localhost", a dotted 127.x.y.z or [::1], with
// an optional port. The host part may hold only letters, digits, dots, colons and brackets, so no
// user part ("127.0.0.1@elsewhere") or backslash can make a client read another host.
bool loopback_http(std::string_view address) {
    if (!detail::starts_with_ignoring_case(address, "http://")) return false;
    std::string_view authority = address.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    for (char c : authority)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '[' || c == ']' || c == '-'))
            return false;
    std::string host(authority);
    // A bracketed host keeps its brackets: "[::1]:8080" becomes "[::1]", while "[::1]x" is refused
    // because the text after ']' must be empty or start a port.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string::npos) return false;
        const std::string_view rest = std::string_view(host).substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return false;
        host = host.substr(0, close + 1);
    } else {
        // An unbracketed host is cut at its first colon, so "localhost:8080" becomes "localhost";
        // the port's characters were already limited by the loop above.
        host = host.substr(0, host.find(':'));
    }
    host = ascii_lower(host);
    if (host == "localhost" || host == "[::1]") return true;
    // 127.x.y.z: four decimal parts of at most three digits, each up to 255.
    int parts = 0;
    std::string_view rest = host;
    while (true) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        unsigned value = 0;
        // from_chars refuses a sign or a leading space, and the end check refuses trailing
        // characters such as "1a".
        auto [end, err] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || part.size() > 3 || err != std::errc() || end != part.data() + part.size() || value > 255)
            return false;
        if (parts == 0 && value != 127) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return parts == 4;
}

std::string trim_slash(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

// An entry whose file name is not plain is refused before any file is touched.
std::optional<DownloadError> refused_name(const ModelFile& entry) {
    if (plain_file_name(entry.file)) return std::nullopt;
    return DownloadError::failed(fmt::format("the catalogue's file name is not a plain name: {}", entry.file));
}

// A source attempt's failure; `fatal` ends the whole call.
struct AttemptError {
    DownloadError error;
    bool fatal;
};
using AttemptResult = std::expected<fs::path, AttemptError>;
// fatal ends download_model at once; source_failed lets the loop there try the next address.
AttemptResult fatal(DownloadError e) { return std::unexpected(AttemptError{std::move(e), true}); }
AttemptResult source_failed(DownloadError e) { return std::unexpected(AttemptError{std::move(e), false}); }

// Errors are ignored, so a missing file is no failure.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Owns one store file handle, with -1 meaning none. It is not copyable, so a handle closes once;
// the destructor and reset close quietly, while close(error) reports the failure.
class Handle {
public:
    Handle() = default;
    explicit Handle(std::intptr_t h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close_quietly(); }
    std::intptr_t get() const { return h_; }
    bool open() const { return h_ != -1; }
    void reset(std::intptr_t h) {
        close_quietly();
        h_ = h;
    }
    bool close(std::string& error) {
        if (h_ == -1) return true;
        // The handle is set to -1 before closing, so a failed close is not tried again by the
        // destructor.
        auto h = std::exchange(h_, -1);
        return detail::close_file(h, error);
    }

private:
    void close_quietly() {
        std::string ignored;
        close(ignored);
    }
    std::intptr_t h_ = -1;
};

// Opens a partial file or a marker for writing. One that has another name (a hard link planted in
// the models folder, whose content is a file elsewhere) is set aside: its name here is removed,
// which leaves that file as it is, and the file starts anew. `set_aside` tells the caller so.
std::intptr_t open_for_writing(const fs::path& path, detail::OpenMode mode, std::string& error,
                               bool* set_aside = nullptr) {
    // Only a refusal with OTHER_NAMES_ERROR leads to removal and a second open; success and any
    // other error are returned as they are.
    const auto file = detail::open_file(path, mode, error);
    if (file != -1 || error != detail::OTHER_NAMES_ERROR) return file;
    remove_quietly(path);
    log::warn(MODELS_TARGET, "{} has another name (a hard link); that name was removed and the file starts anew",
              path_text(path));
    if (set_aside) *set_aside = true;
    return detail::open_file(path, mode, error);
}

// The proven file: verify the partial, move it into place, write the marker.
AttemptResult finish(const ModelFile& entry) {
    auto part = partial_path(entry);
    // A verification error, a mismatch and a failed rename are all fatal, because another source
    // cannot fix a bad file already complete on disk; a mismatched partial is removed first, so
    // the next call starts from zero.
    auto proven = verify_model_file(part, entry);
    if (!proven) return fatal(proven.error());
    if (!*proven) {
        remove_quietly(part);
        return fatal(DownloadError::damaged());
    }
    std::error_code ec;
    fs::rename(part, model_path(entry), ec);
    if (ec) return fatal(DownloadError::disk(ec.message()));
    // The marker is written only after the rename, so a marker never stands for a file still named
    // .part.
    if (auto marked = write_verified_marker(entry); !marked) return fatal(marked.error());
    return model_path(entry);
}

AttemptResult attempt(const ModelFile& entry, const std::string& address, const SharedFlag& cancel,
                      const DownloadProgress& progress) {
    // A refused address is not fatal: the next source may be allowed.
    if (!allowed_address(address)) return source_failed(DownloadError::failed(refused_address_text(address)));
    auto part = partial_path(entry);
    std::error_code ec;
    std::uint64_t offset = 0;
    // symlink_status reports a link as a link, so neither its target's type nor its size is taken
    // for the partial's.
    const auto status = fs::symlink_status(part, ec);
    if (!ec && fs::is_regular_file(status)) {
        // Measured as it is opened for appending, which sets a hard-linked partial file aside first.
        std::string error;
        // If this open fails, offset stays 0 and the transfer starts from the beginning.
        Handle kept(open_for_writing(part, detail::OpenMode::Append, error));
        if (kept.open()) offset = detail::file_length(kept.get());
    } else if (!ec && fs::exists(status)) {
        remove_quietly(part);  // a link or anything else under the partial file's name: the entry goes, never its target
    }
    // A partial larger than the catalogue size cannot be a prefix of the file, so it is dropped
    // and fetching restarts at byte 0.
    if (offset > entry.size) {
        remove_quietly(part);
        offset = 0;
    }
    // A partial of exactly the full size needs no request; finish decides whether it is good.
    if (offset == entry.size) return finish(entry);

    // An empty cancel flag counts as never cancelled.
    auto cancelled = [&] { return cancel && cancel->load(); };
    auto report = [&](std::uint64_t done) {
        if (progress) progress(done, entry.size);
    };

    Handle file;
    // Set by a callback that returns false; fatal_pending picks fatal over source_failed, and done
    // counts the bytes on disk including those kept from earlier.
    std::optional<DownloadError> pending;  // why a callback stopped the transfer
    bool fatal_pending = false;
    std::uint64_t done = 0;
    std::string buffer;
    auto clock = std::chrono::steady_clock::now();

    // Appends one block; false (with `pending` set) ends the transfer.
    auto write_block = [&](std::string_view block) {
        std::string error;
        if (!detail::write_file(file.get(), block, error)) {
            pending = DownloadError::disk(error);
            fatal_pending = true;
            return false;
        }
        done += block.size();
        auto now = std::chrono::steady_clock::now();
        if (now - clock > PROGRESS_EVERY) {
            report(done);
            clock = now;
        }
        return true;
    };
    // Nothing is written when no file is open, which is the case when the head was refused.
    auto write_buffer = [&] {
        if (buffer.empty() || !file.open()) return true;
        bool ok = write_block(buffer);
        buffer.clear();
        return ok;
    };

    detail::HttpCallbacks callbacks;
    callbacks.on_head = [&](const detail::HttpAnswer& answer) {
        if (!allowed_address(answer.final_address)) {  // redirected from this computer to plain HTTP elsewhere
            pending = DownloadError::failed(refused_address_text(answer.final_address));
            return false;
        }
        // 416 means the requested range is not in the file. The partial is removed and only this
        // source fails, so the next one starts at byte 0.
        if (answer.status == 416) {
            remove_quietly(part);
            pending = DownloadError::failed("the partial download no longer matches; restarting");
            return false;
        }
        // Anything outside 2xx is refused, and the text names the original address when there was
        // a redirect.
        if (answer.status >= 400 || answer.status < 200 || answer.status >= 300) {
            auto text = fmt::format("{}: status code {}", answer.final_address, answer.status);
            if (answer.redirected) text += fmt::format(" (redirected from {})", address);
            pending = DownloadError::failed(std::move(text));
            return false;
        }
        bool append = false;
        // With offset 1000, "bytes 1000-…" appends and "bytes 0-…" rewrites from the start. Any
        // other start is refused, while a 200 answer falls through to a truncating rewrite.
        if (answer.status == 206 && offset > 0) {
            auto start = detail::content_range_start(answer.content_range);
            if (start && *start == offset) {
                append = true;
            } else if (!start || *start != 0) {
                // Bytes from elsewhere in the file cannot be placed: keep the partial file as it is.
                pending = DownloadError::failed(fmt::format("the server sent a range that does not start at byte {}", offset));
                return false;
            }
        }
        if (!append) offset = 0;
        std::string error;
        bool set_aside = false;
        file.reset(open_for_writing(part, append ? detail::OpenMode::Append : detail::OpenMode::Truncate, error,
                                    &set_aside));
        if (!file.open()) {
            pending = DownloadError::disk(error);
            fatal_pending = true;
            return false;
        }
        // The opened file is new and empty, so bytes starting at offset have no place in it. The
        // source fails, and the next attempt sees a zero-length partial and asks for the whole
        // file.
        if (append && set_aside) {  // the bytes kept so far are gone: these cannot be placed
            file.reset(-1);
            pending = DownloadError::failed("the partial download no longer matches; restarting");
            return false;
        }
        // Progress starts at the kept length, for example 1000 of the entry size when resuming.
        done = offset;
        report(done);
        clock = std::chrono::steady_clock::now();
        buffer.reserve(BLOCK);
        return true;
    };
    callbacks.on_body = [&](std::string_view bytes) {
        // Buffered bytes count too. More bytes than the catalogue size mean the content is wrong,
        // so the partial is removed and this source fails as damaged, which is not fatal.
        if (done + buffer.size() + bytes.size() > entry.size) {
            file.reset(-1);
            remove_quietly(part);
            pending = DownloadError::damaged();
            return false;
        }
        while (!bytes.empty()) {
            // Cancel is checked once per block-sized piece. The bytes already received are
            // written, so a later call can resume from them.
            if (cancelled()) {
                buffer.append(bytes);
                write_buffer();  // keep what arrived for the next attempt
                pending = DownloadError::cancelled();
                fatal_pending = true;
                return false;
            }
            // take fills the buffer exactly to BLOCK. With 1,000,000 bytes buffered and a piece of
            // 100,000, 48,576 are taken and written, and the remaining 51,424 start the next
            // block.
            auto take = std::min(bytes.size(), BLOCK - buffer.size());
            buffer.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (buffer.size() == BLOCK && !write_buffer()) return false;
        }
        return true;
    };
    callbacks.should_stop = cancelled;

    // An early cancel returns before any network use.
    if (cancelled()) return fatal(DownloadError::cancelled());
    auto result = detail::http_get(address, offset, callbacks);
    // pending wins over the result's own fields, because a callback that stopped the transfer may
    // also have marked it stopped or failed.
    if (pending) {
        if (fatal_pending) return fatal(*pending);
        return source_failed(*pending);
    }
    // Reached only when should_stop ended the wait; the buffered tail is written so it can be
    // resumed.
    if (result.stopped) {  // the cancel flag was seen while waiting
        write_buffer();
        return fatal(DownloadError::cancelled());
    }
    // No head arrived at all, so the next source is tried.
    if (!result.answered) return source_failed(DownloadError::failed(result.error));
    // The last partial block is written here, and a failure has set pending as fatal.
    if (!write_buffer()) return fatal(*pending);
    // A failure after the head leaves the written bytes in the partial, so the next source resumes
    // from them.
    if (!result.error.empty()) return source_failed(DownloadError::failed(result.error));
    report(done);
    if (done != entry.size)
        return source_failed(
            DownloadError::failed(fmt::format("the connection ended at {} of {} bytes", done, entry.size)));
    std::string error;
    // Closing first makes sure the data has been written and the handle is released before finish
    // renames the file.
    if (!file.close(error)) return fatal(DownloadError::disk(error));
    return finish(entry);
}

}  // namespace

// Failed and Disk include their reason; Damaged and Cancelled have fixed texts.
std::string DownloadError::display() const {
    switch (kind_) {
        case Kind::Failed: return fmt::format("the model could not be downloaded: {}", reason_);
        case Kind::Damaged:
            return "the downloaded model is damaged (checksum mismatch); it was deleted and will be downloaded again";
        case Kind::Disk: return fmt::format("not enough disk space or the models folder is not writable: {}", reason_);
        case Kind::Cancelled: return "cancelled";
    }
    return "cancelled";
}

ModelSources model_sources() {
    std::lock_guard lock(sources_mutex);
    return current_sources;
}

void set_model_sources(ModelSources sources) {
    std::lock_guard lock(sources_mutex);
    current_sources = std::move(sources);
}

std::vector<std::string> source_addresses(const ModelFile& entry, const ModelSources& sources) {
    std::vector<std::string> out;
    if (entry.mirrored) out.push_back(fmt::format("{}/{}", trim_slash(sources.maker), entry.file));
    out.push_back(fmt::format("{}/{}/resolve/{}/{}", trim_slash(sources.repository), entry.repo, entry.revision,
                              entry.file));
    return out;
}

// Plain HTTP is allowed for the whole transfer only when the starting address is a loopback one.
std::string allowed_protocols(std::string_view address) {
    return loopback_http(address) ? "http,https" : "https";
}

bool allowed_address(std::string_view address) {
    return detail::starts_with_ignoring_case(address, "https://") || loopback_http(address);
}

std::string refused_address_text(std::string_view address) {
    return fmt::format("only HTTPS is used, or plain HTTP to this computer: {}", address);
}

bool plain_file_name(std::string_view file) {
    if (file.empty() || file == "." || file == "..") return false;
    if (file.back() == '.' || file.back() == ' ') return false;
    // Bytes from 0x80 upward pass, so UTF-8 names are accepted.
    for (unsigned char c : file)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
    return true;
}

fs::path model_path(const ModelFile& entry) { return system::models_dir() / std::string(entry.file); }

fs::path partial_path(const ModelFile& entry) {
    return system::models_dir() / fmt::format("{}.part", entry.file);
}

fs::path verified_marker_path(const ModelFile& entry) {
    return system::models_dir() / fmt::format("{}.verified", entry.file);
}

// Checks only the size and the marker, without hashing, so it is cheap enough to call before every
// download.
bool model_ready(const ModelFile& entry) {
    if (refused_name(entry)) return false;
    std::error_code ec;
    auto size = fs::file_size(model_path(entry), ec);
    if (ec || size != entry.size) return false;
    auto marker = read_small_file(verified_marker_path(entry), MARKER_FILE_LIMIT, Links::Refuse);
    // Converting invalid UTF-8 lossily changes it, so a difference marks the marker as not UTF-8.
    if (!marker || lossy_utf8(*marker) != *marker) return false;  // unreadable or not UTF-8
    return trim_whitespace(*marker) == entry.sha256;
}

std::uint64_t partial_bytes(const ModelFile& entry) {
    if (refused_name(entry)) return 0;
    std::error_code ec;
    const auto part = partial_path(entry);
    if (!fs::is_regular_file(fs::symlink_status(part, ec))) return 0;
    const auto size = fs::file_size(part, ec);
    return ec ? 0 : size;
}

// Answers false when the file still verifies. The marker is removed before the file, so if
// removing the file fails, model_ready still fails for lack of a marker.
std::expected<bool, DownloadError> recheck_model(const ModelFile& entry) {
    if (auto refused = refused_name(entry)) return std::unexpected(*refused);
    std::lock_guard serial(entry_lock(entry.file));
    auto proven = verify_model_file(model_path(entry), entry);
    if (!proven) return std::unexpected(proven.error());
    if (*proven) return false;
    remove_quietly(verified_marker_path(entry));
    remove_quietly(model_path(entry));
    return true;
}

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
    std::string error;
    Handle file(detail::open_file(path, detail::OpenMode::ReadShared, error));
    if (!file.open()) return std::unexpected(error);
    detail::Sha256 hash;
    if (!hash.ok()) return std::unexpected(std::string("the digest could not be computed"));
    std::vector<char> block(BLOCK);
    while (true) {
        auto n = detail::read_file(file.get(), block.data(), block.size(), error);
        if (n < 0) return std::unexpected(error);
        if (n == 0) break;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    const std::string digest = hash.finish();
    if (digest.empty()) return std::unexpected(std::string("the digest could not be computed"));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        // Each byte gives two digits, high nibble first: 0xa7 becomes "a7".
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 15]);
    }
    return out;
}

std::expected<bool, DownloadError> verify_model_file(const fs::path& path, const ModelFile& entry) {
    std::string error;
    {
        Handle file(detail::open_file(path, detail::OpenMode::ReadShared, error));
        if (!file.open()) return std::unexpected(DownloadError::disk(error));
        // A wrong size answers false without hashing. The handle closes at the end of the block,
        // before sha256_file opens the file again.
        if (detail::file_length(file.get()) != entry.size) return false;
    }
    auto digest = sha256_file(path);
    if (!digest) return std::unexpected(DownloadError::disk(digest.error()));
    return *digest == entry.sha256;
}

std::expected<void, DownloadError> write_verified_marker(const ModelFile& entry) {
    if (auto refused = refused_name(entry)) return std::unexpected(*refused);
    const auto marker = verified_marker_path(entry);
    // A link, a FIFO or a device under the marker's name is removed (itself, never a link's
    // target) so the marker is made anew as a regular file.
    std::error_code ec;
    const auto status = fs::symlink_status(marker, ec);
    // A directory under the marker's name is left in place, so the open below fails with a disk
    // error.
    if (!ec && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) remove_quietly(marker);
    std::string error;
    Handle file(open_for_writing(marker, detail::OpenMode::Truncate, error));
    if (!file.open()) return std::unexpected(DownloadError::disk(error));
    // A failed write or close removes the marker, so no partial digest can later match.
    if (!detail::write_file(file.get(), entry.sha256, error) || !file.close(error)) {
        file.reset(-1);
        remove_quietly(marker);  // no half-written marker stays
        return std::unexpected(DownloadError::disk(error));
    }
    return {};
}

std::expected<fs::path, DownloadError> download_model(const ModelFile& entry, const SharedFlag& cancel,
                                                      const DownloadProgress& progress) {
    if (auto refused = refused_name(entry)) return std::unexpected(*refused);
    std::lock_guard serial(entry_lock(entry.file));
    if (model_ready(entry)) return model_path(entry);
    std::error_code ec;
    fs::create_directories(system::models_dir(), ec);
    if (ec) return std::unexpected(DownloadError::disk(ec.message()));

    auto path = model_path(entry);
    // A file that is present but lacks a valid marker is verified. A good one only gains its
    // marker; a bad one is removed and downloaded again.
    if (fs::exists(path, ec) && !ec) {
        auto proven = verify_model_file(path, entry);
        if (!proven) return std::unexpected(proven.error());
        if (*proven) {
            if (auto marked = write_verified_marker(entry); !marked) return std::unexpected(marked.error());
            return path;
        }
        remove_quietly(path);
    }

    std::optional<DownloadError> last;
    for (const auto& address : source_addresses(entry, model_sources())) {
        auto result = attempt(entry, address, cancel, progress);
        if (result) return *result;
        if (result.error().fatal) return std::unexpected(result.error().error);
        log::warn(MODELS_TARGET, "model source failed: {}: {}", address, result.error().error.display());
        last = result.error().error;
    }
    // A last Failed error keeps its reason, while any other kind is turned into Failed with its
    // display text.
    if (!last) return std::unexpected(DownloadError::failed("no source"));
    if (last->kind() == DownloadError::Kind::Failed) return std::unexpected(DownloadError::failed(last->reason()));
    return std::unexpected(DownloadError::failed(last->display()));
}

namespace detail {
// Only the text side is lowered, so lower_prefix must already be lowercase.
bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        if (ascii_lower(text[i]) != lower_prefix[i]) return false;
    }
    return true;
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
    // "bytes 100-199/200"
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        return s;
    };
    value = trim(value);
    // Five letters of the unit plus at least one more character.
    if (value.size() < 6) return std::nullopt;
    const std::string unit = ascii_lower(value.substr(0, 5));
    if (unit != "bytes") return std::nullopt;
    value = trim(value.substr(5));
    std::uint64_t start = 0;
    auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), start);
    if (err != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-')
        return std::nullopt;
    return start;
}
}  // namespace detail

}  // namespace murel::app
