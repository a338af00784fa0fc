// The Windows program's icon files, drawn from the same vector sources as the other icons
// (data/icons/*.svg): the program's icon group with its seven sizes, and the tray's twelve images
// (white for a dark taskbar, near black for a light one, one per small-icon size), each an .ico
// file holding PNG images, each image drawn at its own size.
//
//   murel_icongen ICONS_DIR OUT_DIR            writes the 13 .ico files into OUT_DIR
//   murel_icongen --check ICONS_DIR ICO_DIR    exit 0 when the files in ICO_DIR hold what the
//                                              sources draw now (each pixel within a small
//                                              tolerance), else names what differs and exits 1
//
// Build-time program for the build machine (librsvg, cairo); its output is committed in
// data/icons/windows, where the Windows resource script takes it.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct IconFile {
    std::string name;    // the .ico file
    std::string source;  // the .svg it is drawn from
    std::vector<int> sizes;
};

std::vector<IconFile> icon_files() {
    std::vector<IconFile> files{{"murel.ico", "murel.svg", {16, 24, 32, 48, 64, 128, 256}}};
    for (const char* theme : {"dark", "light"})
        for (int size : {16, 20, 24, 32, 40, 48})
            files.push_back({std::string("tray-") + theme + "-" + std::to_string(size) + ".ico",
                             std::string("murel-tray-") + theme + ".svg", {size}});
    return files;
}

struct Surface {
    cairo_surface_t* surface = nullptr;
    explicit Surface(cairo_surface_t* s) : surface(s) {}
    Surface(Surface&& other) noexcept : surface(other.surface) { other.surface = nullptr; }
    Surface(const Surface&) = delete;
    ~Surface() {
        if (surface) cairo_surface_destroy(surface);
    }
};

// The source drawn into a transparent square of `size` pixels, fitted whole.
std::optional<Surface> draw(const fs::path& svg, int size, std::string& error) {
    GError* failure = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_file(svg.c_str(), &failure);
    if (!handle) {
        error = svg.string() + ": " + (failure ? failure->message : "unreadable");
        if (failure) g_error_free(failure);
        return std::nullopt;
    }
    Surface image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
    cairo_t* cr = cairo_create(image.surface);
    RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
    bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &failure);
    cairo_destroy(cr);
    g_object_unref(handle);
    if (!drawn) {
        error = svg.string() + ": " + (failure ? failure->message : "cannot be drawn");
        if (failure) g_error_free(failure);
        return std::nullopt;
    }
    cairo_surface_flush(image.surface);
    return image;
}

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

std::string png_bytes(const Surface& image) {
    std::string bytes;
    cairo_surface_write_to_png_stream(image.surface, append, &bytes);
    return bytes;
}

void put16(std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}
unsigned get16(const std::string& in, std::size_t at) {
    return static_cast<unsigned char>(in[at]) | static_cast<unsigned char>(in[at + 1]) << 8;
}
std::uint32_t get32(const std::string& in, std::size_t at) { return get16(in, at) | get16(in, at + 2) << 16; }

// An icon file: the directory (type 1), one 16-byte entry per image (width and height 0 for 256,
// 32 bits per pixel), then each image as PNG.
std::string ico_bytes(const std::vector<std::pair<int, std::string>>& images) {
    std::string out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<unsigned>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const auto& [size, png] : images) {
        out += static_cast<char>(size >= 256 ? 0 : size);
        out += static_cast<char>(size >= 256 ? 0 : size);
        out += '\0';  // no palette
        out += '\0';
        put16(out, 1);   // planes
        put16(out, 32);  // bits per pixel
        put32(out, static_cast<std::uint32_t>(png.size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(png.size());
    }
    for (const auto& image : images) out += image.second;
    return out;
}

struct Reader {
    const std::string* bytes;
    std::size_t at = 0;
};
cairo_status_t take(void* closure, unsigned char* data, unsigned int length) {
    auto* reader = static_cast<Reader*>(closure);
    if (reader->bytes->size() - reader->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, reader->bytes->data() + reader->at, length);
    reader->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// The largest difference of one channel between two images of one size (premultiplied ARGB).
int largest_difference(const Surface& a, const Surface& b) {
    int size = cairo_image_surface_get_width(a.surface);
    const unsigned char* pa = cairo_image_surface_get_data(a.surface);
    const unsigned char* pb = cairo_image_surface_get_data(b.surface);
    int sa = cairo_image_surface_get_stride(a.surface), sb = cairo_image_surface_get_stride(b.surface);
    int worst = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size * 4; ++x) worst = std::max(worst, std::abs(pa[y * sa + x] - pb[y * sb + x]));
    return worst;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What differs between a committed icon file and what the source draws now; empty when nothing.
std::string compare(const IconFile& file, const fs::path& sources, const fs::path& icons) {
    constexpr int kTolerance = 3;  // anti-aliasing of another build of the drawing libraries
    std::string ico = read_file(icons / file.name);
    if (ico.size() < 6 || get16(ico, 0) != 0 || get16(ico, 2) != 1) return "not an icon file";
    if (get16(ico, 4) != file.sizes.size()) return "holds " + std::to_string(get16(ico, 4)) + " images";
    for (std::size_t i = 0; i < file.sizes.size(); ++i) {
        std::size_t entry = 6 + 16 * i;
        if (ico.size() < entry + 16) return "truncated";
        int width = static_cast<unsigned char>(ico[entry]);
        int expected = file.sizes[i];
        if ((width == 0 ? 256 : width) != expected) return "image " + std::to_string(i) + " has the wrong size";
        std::uint32_t length = get32(ico, entry + 8), offset = get32(ico, entry + 12);
        if (offset > ico.size() || length > ico.size() - offset) return "truncated";
        std::string png = ico.substr(offset, length);
        Reader reader{&png};
        Surface stored(cairo_image_surface_create_from_png_stream(take, &reader));
        if (cairo_surface_status(stored.surface) != CAIRO_STATUS_SUCCESS ||
            cairo_image_surface_get_width(stored.surface) != expected ||
            cairo_image_surface_get_height(stored.surface) != expected)
            return "image " + std::to_string(expected) + " is not a PNG of its size";
        std::string error;
        auto drawn = draw(sources / file.source, expected, error);
        if (!drawn) return error;
        cairo_surface_flush(stored.surface);
        int difference = largest_difference(stored, *drawn);
        if (difference > kTolerance)
            return "image " + std::to_string(expected) + " differs from its source by " + std::to_string(difference);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    bool check = argc == 4 && std::strcmp(argv[1], "--check") == 0;
    if (!check && argc != 3) {
        std::fprintf(stderr, "usage: murel_icongen [--check] ICONS_DIR ICO_DIR\n");
        return 2;
    }
    fs::path sources = argv[check ? 2 : 1], icons = argv[check ? 3 : 2];
    int failures = 0;
    for (const auto& file : icon_files()) {
        if (check) {
            std::string difference = compare(file, sources, icons);
            if (!difference.empty()) {
                std::fprintf(stderr, "%s: %s\n", file.name.c_str(), difference.c_str());
                ++failures;
            }
            continue;
        }
        std::vector<std::pair<int, std::string>> images;
        for (int size : file.sizes) {
            std::string error;
            auto image = draw(sources / file.source, size, error);
            if (!image) {
                std::fprintf(stderr, "murel_icongen: %s\n", error.c_str());
                return 1;
            }
            images.emplace_back(size, png_bytes(*image));
        }
        std::error_code ec;
        fs::create_directories(icons, ec);
        std::ofstream out(icons / file.name, std::ios::binary | std::ios::trunc);
        std::string bytes = ico_bytes(images);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "murel_icongen: %s cannot be written\n", (icons / file.name).c_str());
            return 1;
        }
    }
    if (failures) std::fprintf(stderr, "murel_icongen: regenerate with: murel_icongen %s %s\n", sources.c_str(), icons.c_str());
    return failures ? 1 : 0;
}
