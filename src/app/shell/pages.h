#pragma once
// The embedded pages: the ten files of ui/, compressed with Brotli when the program is built
// (tools/pagetable), with the SHA-256 policy sources of their scripts, and the security policy the
// shell sends with each HTML page. The table is constant data; lookups take no lock and may run on
// any thread. A page is decompressed afresh on every request and nothing is kept.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murel::app::shell {

// The pages' security policy as written; script-src gets the script digests added when it is sent.
inline constexpr std::string_view SECURITY_POLICY =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:";

struct PageEntry {
    std::string_view path;                         // "/index.html"
    std::string_view stored;                       // Brotli stream of the file's bytes
    std::size_t plain_size;                        // bytes once decompressed
    std::span<const std::string_view> inline_sources;  // 'sha256-…' of the page's inline scripts
};

// Every entry, ordered by path.
std::span<const PageEntry> page_entries();
// The 'sha256-…' source of every script file, in ascending order of their text.
std::span<const std::string_view> script_sources();

// The plain bytes of the entry at `path` (exact, with its leading "/"); none when there is no such
// entry or its stored bytes do not decompress.
std::optional<std::string> page_bytes(std::string_view path);

// The content type of a path by its extension: text/html, text/javascript and text/css (each with
// "; charset=utf-8"), image/png; application/octet-stream for anything else.
std::string_view content_type(std::string_view path);

// The "Content-Security-Policy" header for an HTML entry: the policy with the script sources (the
// common list, then the page's own) added to script-src. None for other paths.
std::optional<std::string> security_policy_header(std::string_view path);

namespace detail {
// Defined by the generated page table.
extern const PageEntry PAGE_ENTRIES[];
extern const std::size_t PAGE_ENTRY_COUNT;
extern const std::string_view SCRIPT_SOURCES[];
extern const std::size_t SCRIPT_SOURCE_COUNT;
// Decompresses a Brotli stream expected to give `plain_size` bytes; none when it is broken.
std::optional<std::string> decompress(std::string_view stored, std::size_t plain_size);
}  // namespace detail

}  // namespace murel::app::shell
