// The Windows program's resources (src/app/resources/murel.rc, linked into this test program as into
// the program), read back under Wine the way Windows and the tray read them: the icon group 32512
// with its seven sizes as the file's first icon group, each tray image id loaded at its size with the
// glyph's colour, the version record through GetFileVersionInfoW/VerQueryValueW, and the manifest
// naming the common controls 6.0.0.0 and making the process per-monitor (v2) DPI aware.
#include "common/utf.h"

#include "windows_test.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace murel::app::shell {
namespace {

using murel::testing::self_path;

// An icon group's directory as the resource holds it (the entries name the RT_ICON ids).
#pragma pack(push, 2)
struct GroupEntry {
    // With 2-byte packing each entry takes 14 bytes, as the resource stores them. Natural
    // alignment would pad before the DWORD and shift every later field, including id.
    BYTE width, height, colours, reserved;
    WORD planes, bits;
    DWORD bytes;
    WORD id;
};
// The 6-byte header; count entries of GroupEntry follow it directly.
struct GroupHeader {
    WORD reserved, type, count;
};
#pragma pack(pop)

// Copies a resource out of this program's own module. The result is empty when the resource is
// missing, cannot be loaded or locked, or has zero size.
std::string resource_bytes(LPCWSTR name, LPCWSTR type) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(self, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(self, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return {};
    // SizeofResource gives the length, because resource data is not terminated.
    return std::string(static_cast<const char*>(data), SizeofResource(self, found));
}

struct GroupImage {
    int size;
    int bits;
    std::string image;  // the RT_ICON data
};

// Reads a group's directory, then fetches each entry's RT_ICON data by the id it names. A group
// shorter than its header yields no images, and the loop stops at the first entry that would run
// past the data.
std::vector<GroupImage> icon_group(int id) {
    std::string group = resource_bytes(MAKEINTRESOURCEW(id), RT_GROUP_ICON);
    std::vector<GroupImage> images;
    if (group.size() < sizeof(GroupHeader)) return images;
    GroupHeader header;
    std::memcpy(&header, group.data(), sizeof(header));
    for (WORD i = 0; i < header.count; ++i) {
        // For example, entry 2 starts at 6 + 2 × 14 = 34 bytes.
        std::size_t at = sizeof(GroupHeader) + i * sizeof(GroupEntry);
        if (group.size() < at + sizeof(GroupEntry)) break;
        GroupEntry entry;
        std::memcpy(&entry, group.data() + at, sizeof(entry));
        // The width is a byte, so 0 stands for 256. An entry whose RT_ICON cannot be found keeps
        // an empty image string.
        images.push_back({entry.width == 0 ? 256 : entry.width, entry.bits,
                          resource_bytes(MAKEINTRESOURCEW(entry.id), RT_ICON)});
    }
    return images;
}

// True only when the bytes begin with the eight-byte PNG file signature; rfind from position 0
// checks the prefix alone.
bool is_png(const std::string& bytes) { return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

// The icon groups' ids in the order the file holds them, which is the order Explorer takes the
// first of (names first, then numbers in ascending order).
std::vector<int> icon_group_ids() {
    // The vector reaches the capture-less callback through the LONG_PTR argument. Groups with
    // string names are recorded as -1, so they can never match a numeric id.
    std::vector<int> ids;
    EnumResourceNamesW(
        GetModuleHandleW(nullptr), RT_GROUP_ICON,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) -> BOOL {
            reinterpret_cast<std::vector<int>*>(out)->push_back(IS_INTRESOURCE(name) ? static_cast<int>(
                                                                   reinterpret_cast<ULONG_PTR>(name)) : -1);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&ids));
    return ids;
}

TEST(Resources, TheProgramsIconIsTheFirstIconGroupWithSevenPngImages) {
    auto ids = icon_group_ids();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), 32512);
    // The program's icon plus the twelve tray groups, two sets of six, checked in the next test.
    EXPECT_EQ(ids.size(), 13u);  // and the tray's twelve
    auto images = icon_group(ids.front());
    std::vector<int> sizes;
    for (const auto& image : images) {
        sizes.push_back(image.size);
        EXPECT_EQ(image.bits, 32) << image.size;
        EXPECT_TRUE(is_png(image.image)) << image.size;
    }
    // The sizes come back in the directory's order, and each image must be a 32-bit PNG.
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
    // What the shell takes for the program's file.
    HICON large = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512), IMAGE_ICON, 48, 48, 0));
    // A non-null handle shows the group loads as an icon at 48 by 48 pixels.
    EXPECT_NE(large, nullptr);
    if (large) DestroyIcon(large);
}

// The colour of the most opaque pixel of a loaded icon, and that icon's size.
struct Glyph {
    // The fields start at zero, so a failed GetIconInfo returns a glyph of size 0 that fails every
    // check on it.
    int width = 0, height = 0;
    int alpha = 0;
    COLORREF colour = 0;
};
// Reads the colour bitmap as 32-bit top-down pixels (hence the negative height) and keeps the
// colour of the first pixel to reach a new highest alpha. Each pixel word holds alpha, red, green
// and blue from the top byte down, and RGB() repacks the colour into a COLORREF for comparison.
Glyph glyph_of(HICON icon) {
    Glyph glyph;
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return glyph;
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
    glyph.width = bitmap.bmWidth;
    glyph.height = bitmap.bmHeight;
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof(format.bmiHeader);
    format.bmiHeader.biWidth = bitmap.bmWidth;
    format.bmiHeader.biHeight = -bitmap.bmHeight;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(bitmap.bmWidth) * bitmap.bmHeight);
    // GetDIBits needs a reference device context, so the screen's is taken and released straight
    // after.
    HDC screen = GetDC(nullptr);
    GetDIBits(screen, info.hbmColor, 0, bitmap.bmHeight, pixels.data(), &format, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    for (auto pixel : pixels) {
        int alpha = static_cast<int>(pixel >> 24);
        if (alpha > glyph.alpha) {
            glyph.alpha = alpha;
            glyph.colour = RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
        }
    }
    // GetIconInfo leaves both bitmaps for the caller to free; skipping these calls would leak them
    // for every icon checked.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return glyph;
}

TEST(Resources, EachTrayImageLoadsAtItsSizeInItsColour) {
    // sizes[i] is the size for id first + i, so id 32603 must be 32 pixels.
    const int sizes[] = {16, 20, 24, 32, 40, 48};
    struct Set {
        const char* name;
        int first;
        COLORREF colour;
    };
    // The same six sizes appear in two colour sets: a white glyph for a dark taskbar and a
    // near-black one for a light taskbar.
    for (const Set& set :
         {Set{"dark taskbar", 32600, RGB(255, 255, 255)}, Set{"light taskbar", 32610, RGB(28, 28, 34)}}) {
        for (int i = 0; i < 6; ++i) {
            int id = set.first + i, size = sizes[i];
            SCOPED_TRACE(std::string(set.name) + ", id " + std::to_string(id));
            auto images = icon_group(id);
            ASSERT_EQ(images.size(), 1u);
            EXPECT_EQ(images[0].size, size);
            EXPECT_TRUE(is_png(images[0].image));
            HICON icon = static_cast<HICON>(
                LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
            ASSERT_NE(icon, nullptr) << GetLastError();
            Glyph glyph = glyph_of(icon);
            DestroyIcon(icon);
            EXPECT_EQ(glyph.width, size);
            EXPECT_EQ(glyph.height, size);
            // Alpha 255 means at least one pixel is fully opaque, so the colour read is that
            // pixel's own.
            EXPECT_EQ(glyph.alpha, 255);
            EXPECT_EQ(glyph.colour, set.colour);
        }
    }
}

// Returns "(none)" when a value is missing or empty, so a failing expectation shows a readable
// text. Otherwise it reads up to the terminating NUL.
std::wstring version_text(const std::vector<BYTE>& record, const std::wstring& path) {
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(record.data(), path.c_str(), &value, &length) || !value || length == 0) return L"(none)";
    return std::wstring(static_cast<const wchar_t*>(value));
}

// Reads the version record of this test program, which links the same resource script as the
// program.
TEST(Resources, TheVersionRecordReadsBack) {
    std::wstring self = self_path().wstring();
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(self.c_str(), &handle);
    ASSERT_GT(size, 0u) << GetLastError();
    std::vector<BYTE> record(size);
    ASSERT_TRUE(GetFileVersionInfoW(self.c_str(), 0, size, record.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_NE(fixed, nullptr);
    // The fixed signature every VS_FIXEDFILEINFO starts with.
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG(0, 1) puts 1 in the high word and 0 in the low word, so the major version is 1 and
    // the minor is 0. Together with a low word of 0 this reads 1.0.0.0.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    struct Translation {
        WORD language, code_page;
    }* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
    // At least one language and code page pair must exist, and the first pair selects the string
    // table to read.
    ASSERT_GE(length, sizeof(Translation));
    wchar_t block[64];
    // Each value is written as four hex digits, so language 0x0409 with code page 0x04b0 gives
    // "\StringFileInfo\040904b0\".
    swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translation->language, translation->code_page);
    EXPECT_EQ(version_text(record, std::wstring(block) + L"FileDescription"), L"Murel");
    EXPECT_EQ(version_text(record, std::wstring(block) + L"ProductName"), L"Murel");
    EXPECT_EQ(version_text(record, std::wstring(block) + L"FileVersion"), L"1.0.0");
    EXPECT_EQ(version_text(record, std::wstring(block) + L"ProductVersion"), L"1.0.0");
    EXPECT_EQ(version_text(record, std::wstring(block) + L"CompanyName"), L"Tevrin");
    EXPECT_NE(version_text(record, std::wstring(block) + L"LegalCopyright").find(L"Tevrin"), std::wstring::npos);
}

TEST(Resources, TheManifestAsksForTheCommonControlsSixAndPerMonitorAwareness) {
    // One manifest, the one the process is started with.
    int manifests = 0;
    EnumResourceNamesW(
        GetModuleHandleW(nullptr), RT_MANIFEST,
        [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
            // The count reaches the callback through the LONG_PTR argument.
            ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(manifests, 1);
    std::string manifest = resource_bytes(MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos)
        << manifest;
    // No privileges asked for: the program runs with the user's rights.
    EXPECT_EQ(manifest.find("trustInfo"), std::string::npos);

    // Per-monitor v2 awareness, and per-monitor where the system predates v2.
    EXPECT_NE(manifest.find("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, "
                            "PerMonitor</dpiAwareness>"),
              std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>"),
              std::string::npos)
        << manifest;
    // This process was started with it, and is as aware as it asks.
    EXPECT_EQ(murel::testing::awareness_text(GetThreadDpiAwarenessContext()), murel::testing::program_awareness());

    // The system reads it as a manifest and finds the assembly it depends on.
    ACTCTXW request{};
    request.cbSize = sizeof(request);
    // The activation context is built from manifest resource 1 of this module, with the module's
    // own path as the source.
    request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.hModule = GetModuleHandleW(nullptr);
    request.lpResourceName = MAKEINTRESOURCEW(1);
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    request.lpSource = path;
    HANDLE context = CreateActCtxW(&request);
    ASSERT_NE(context, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<std::string> assemblies;
    // Indices start at 1 and stop at the first one whose size query reports 0 or whose read fails.
    // The first call, with no buffer, only fetches the size needed.
    for (DWORD index = 1; index < 8; ++index) {
        SIZE_T needed = 0;
        QueryActCtxW(0, context, &index, AssemblyDetailedInformationInActivationContext, nullptr, 0, &needed);
        if (needed == 0) break;
        std::vector<BYTE> buffer(needed);
        if (!QueryActCtxW(0, context, &index, AssemblyDetailedInformationInActivationContext, buffer.data(), needed,
                          &needed))
            break;
        auto* info = reinterpret_cast<ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(buffer.data());
        // The identity length is in bytes, so it is divided by the size of wchar_t before being
        // converted to UTF-8.
        if (info->lpAssemblyEncodedAssemblyIdentity)
            assemblies.push_back(from_wide(std::wstring(info->lpAssemblyEncodedAssemblyIdentity,
                                                        info->ulEncodedAssemblyIdentityLength / sizeof(wchar_t))));
    }
    ReleaseActCtx(context);
    // Every identity found is joined into one text, which is shown if the check fails.
    std::string all;
    bool common_controls_six = false;
    for (const auto& identity : assemblies) {
        all += identity + "\n";
        // The assembly counts only when its identity names the common controls and carries a
        // version beginning with 6.0.
        if (identity.find("Microsoft.Windows.Common-Controls") != std::string::npos &&
            identity.find("version=\"6.0.") != std::string::npos)
            common_controls_six = true;
    }
    EXPECT_TRUE(common_controls_six) << all;
}

}  // namespace
}  // namespace murel::app::shell
