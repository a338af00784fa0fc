/*
 * Serves the generated page table. Entries are found by exact path, and each one is decompressed
 * with a single Brotli call into a buffer of its recorded size. Content types are chosen by file
 * extension. The security policy header is built by adding the common script sources and then the
 * page's own inline sources right after "script-src 'self'".
 */
#include "app/shell/pages.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

namespace murel::app::shell {

std::span<const PageEntry> page_entries() { return {detail::PAGE_ENTRIES, detail::PAGE_ENTRY_COUNT}; }

std::span<const std::string_view> script_sources() { return {detail::SCRIPT_SOURCES, detail::SCRIPT_SOURCE_COUNT}; }

namespace {

// A linear, exact match: "/index.html" is found, "index.html" is not.
const PageEntry* find_entry(std::string_view path) {
    auto entries = page_entries();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const PageEntry& e) { return e.path == path; });
    return it == entries.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> detail::decompress(std::string_view stored, std::size_t plain_size) {
    std::string plain(plain_size, '\0');
    // In: the room in the buffer. Out: the bytes the decoder wrote.
    std::size_t size = plain.size();
    // One call: the stored stream must give exactly the recorded number of bytes.
    auto result = BrotliDecoderDecompress(stored.size(), reinterpret_cast<const std::uint8_t*>(stored.data()), &size,
                                          reinterpret_cast<std::uint8_t*>(plain.data()));
    // A stream that would need more room than recorded does not decode successfully, and a shorter
    // one fails the size check.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != plain_size) return std::nullopt;
    return plain;
}

std::optional<std::string> page_bytes(std::string_view path) {
    const PageEntry* entry = find_entry(path);
    if (!entry) return std::nullopt;
    return detail::decompress(entry->stored, entry->plain_size);
}

// The match is case-sensitive, so "page.HTML" is answered as application/octet-stream.
std::string_view content_type(std::string_view path) {
    // The text files are UTF-8; saying so keeps a webview from guessing another encoding.
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

std::optional<std::string> security_policy_header(std::string_view path) {
    const PageEntry* entry = find_entry(path);
    if (!entry || !path.ends_with(".html")) return std::nullopt;
    std::string sources;
    // Each source is preceded by a space. With the common source 'sha256-a' and the page's
    // 'sha256-b', the policy reads "script-src 'self' 'sha256-a' 'sha256-b'; img-src ...".
    for (auto source : script_sources()) (sources += ' ') += source;
    for (auto source : entry->inline_sources) (sources += ' ') += source;
    std::string header(SECURITY_POLICY);
    constexpr std::string_view kScriptSrc = "script-src 'self'";
    // The sources go right after 'self', before the ';' that ends the script-src directive in
    // `SECURITY_POLICY`.
    header.insert(header.find(kScriptSrc) + kScriptSrc.size(), sources);
    return header;
}

}  // namespace murel::app::shell
