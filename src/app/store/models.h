#pragma once
// The model store: the built-in catalogue, the files F, F.part and F.verified in models_dir(),
// digest checks in 1 MiB blocks, and the download with resume from the catalogue's sources.
#include "common/thread.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murel::app {

struct ModelFile {
    std::string_view file;      // name in the models folder and last part of every address
    std::string_view sha256;    // lowercase hexadecimal, 64 characters
    std::string_view repo;      // owner/name on the public model repository
    std::string_view revision;  // commit pinning the file, 40 characters
    std::uint64_t size;         // exact size in bytes
    bool mirrored;              // the maker's server keeps a copy (tried first)
};

inline constexpr std::string_view SPEECH_MODEL_REPO = "ggerganov/whisper.cpp";

inline constexpr ModelFile COMPACT_MODEL = {
    "ggml-large-v3-turbo-q5_0.bin", "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
    SPEECH_MODEL_REPO, "5359861c739e955e79d9a303bcbc70fb988958b1", 574041195ULL, true};
inline constexpr ModelFile FULL_MODEL = {
    "ggml-large-v3-turbo.bin", "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69",
    SPEECH_MODEL_REPO, "5359861c739e955e79d9a303bcbc70fb988958b1", 1624555275ULL, true};
inline constexpr ModelFile DETECTOR_MODEL = {
    "ggml-silero-v5.1.2.bin", "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf",
    "ggml-org/whisper-vad", "9ffd54a1e1ee413ddf265af9913beaf518d1639b", 885098ULL, false};

// Where models come from. Addresses are "{maker}/{file}" for a mirrored entry, then
// "{repository}/{repo}/resolve/{revision}/{file}". Only HTTPS is used, and plain HTTP to this
// computer (a local test server, see `allowed_address`). Redirects never leave HTTPS when the
// address is HTTPS; a plain-HTTP start may be followed to HTTP or HTTPS, and an answer from plain
// HTTP elsewhere is refused.
struct ModelSources {
    std::string maker = "https://models.tevrin.com/murel";
    std::string repository = "https://huggingface.co";
};
// The process-wide sources (built-in unless replaced).
ModelSources model_sources();
void set_model_sources(ModelSources sources);
// The addresses to try for an entry, in order.
std::vector<std::string> source_addresses(const ModelFile& entry, const ModelSources& sources);
// The protocols a transfer that starts at `address` may use, the redirects included.
std::string allowed_protocols(std::string_view address);
// Whether a model may come from `address`: HTTPS, or plain HTTP to a loopback host ("localhost",
// 127.x.y.z, [::1]) written plainly (no user part, no characters a client might read otherwise).
bool allowed_address(std::string_view address);
// The failure text of an address `allowed_address` refuses.
std::string refused_address_text(std::string_view address);

// Whether a catalogue entry's `file` is a plain name in the models folder, so that no file the
// store writes or removes is outside it: not empty, not "." or "..", no path separator ('/',
// '\\'), no drive or stream colon, no control character, and no final dot or space (Windows
// drops those, so ".. " would name the folder above). In every mode, the built-in catalogue's too.
bool plain_file_name(std::string_view file);

class DownloadError {
public:
    enum class Kind { Failed, Damaged, Disk, Cancelled };

    static DownloadError failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
    static DownloadError damaged() { return {Kind::Damaged, {}}; }
    static DownloadError disk(std::string reason) { return {Kind::Disk, std::move(reason)}; }
    static DownloadError cancelled() { return {Kind::Cancelled, {}}; }

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }  // the text of Failed and Disk
    std::string display() const;
    bool operator==(const DownloadError&) const = default;

private:
    DownloadError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_;
    std::string reason_;
};

// (bytes present, total bytes); called on the downloading thread.
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

std::filesystem::path model_path(const ModelFile& entry);           // models_dir()/file
std::filesystem::path partial_path(const ModelFile& entry);         // models_dir()/file.part
std::filesystem::path verified_marker_path(const ModelFile& entry);  // models_dir()/file.verified

// The file is present with the catalogue size and its marker holds the digest (surrounding white
// space ignored, case-sensitive). No side effects.
bool model_ready(const ModelFile& entry);

// Whether the file at `path` has the entry's size and SHA-256 (read in 1 MiB blocks).
std::expected<bool, DownloadError> verify_model_file(const std::filesystem::path& path, const ModelFile& entry);

// Writes the digest as the marker's whole content.
std::expected<void, DownloadError> write_verified_marker(const ModelFile& entry);

// Makes the entry present and proven in the models folder, downloading and resuming as needed.
// Blocks; two calls for the same entry run one after the other. `cancel` is read before every block.
std::expected<std::filesystem::path, DownloadError> download_model(const ModelFile& entry, const SharedFlag& cancel,
                                                                   const DownloadProgress& progress);

// The size of the entry's partial file (0 when there is none or it is not a regular file).
std::uint64_t partial_bytes(const ModelFile& entry);

// Checks the entry's model file against its digest again (the engine refused a file its marker
// calls proven). On a mismatch the file and its marker are removed, so the next download_model
// fetches it anew, and the answer is true.
std::expected<bool, DownloadError> recheck_model(const ModelFile& entry);

// SHA-256 of a whole file as lowercase hexadecimal (1 MiB blocks), or the system's error text.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

namespace detail {

// SHA-256 in steps, through the system's hashing (models_openssl.cpp, models_bcrypt.cpp).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    // False when the hashing could not be set up (or failed since): the digest is then unknown.
    bool ok() const;
    void update(std::string_view bytes);
    // The 32 bytes of the digest; empty when it is unknown. Once.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One GET of `address` (models_curl.cpp, models_winhttp.cpp). `offset` > 0 asks for "bytes={offset}-".
struct HttpAnswer {
    long status = 0;
    std::string final_address;
    bool redirected = false;
    std::string content_range;  // the Content-Range header of the final answer, if any
};
struct HttpCallbacks {
    // Called once with the answer's head before any body byte; false stops the transfer.
    std::function<bool(const HttpAnswer&)> on_head;
    // Called with each piece of the body; false stops the transfer.
    std::function<bool(std::string_view)> on_body;
    // Called often while waiting (between the steps of the transfer); true stops the transfer.
    std::function<bool()> should_stop;
};
struct HttpResult {
    bool answered = false;  // a head arrived
    HttpAnswer answer;
    bool stopped = false;   // a callback stopped the transfer
    std::string error;      // the client's text when the transfer failed (empty on success)
};
HttpResult http_get(const std::string& address, std::uint64_t offset, const HttpCallbacks& callbacks);

// Files of the store (models_linux.cpp / models_win32.cpp); handles are -1 when absent. Errors
// come back as the system's text. Append and Truncate (create when missing) open only a regular
// file that is not a link and has no other name (a hard link); Truncate empties it only then.
enum class OpenMode { ReadShared, Append, Truncate };
// The error of a write open refused because the file has another name: its content is shared with
// a file elsewhere, which a write would change.
inline constexpr std::string_view OTHER_NAMES_ERROR = "the file has another name (a hard link), which is not written through";
std::intptr_t open_file(const std::filesystem::path& path, OpenMode mode, std::string& error);
std::int64_t read_file(std::intptr_t file, char* buffer, std::size_t size, std::string& error);  // -1 on error
bool write_file(std::intptr_t file, std::string_view bytes, std::string& error);
std::uint64_t file_length(std::intptr_t file);  // 0 when unknown
bool close_file(std::intptr_t file, std::string& error);

// Whether `text` begins with `lower_prefix` (lowercase ASCII), whatever the case of its letters.
bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix);

// The first byte of a "bytes a-b/n" Content-Range value.
std::optional<std::uint64_t> content_range_start(std::string_view value);

}  // namespace detail

}  // namespace murel::app
