#pragma once
// The settings window's two layouts in logical pixels, the same on every system; each system's
// window code (windows_gtk.cpp, windows_win32.cpp) applies them, scaled as its monitor asks.
namespace murel::app::shell {

struct LayoutSize {
    int width, height;          // the inner size
    int min_width, min_height;  // the least inner size
    bool resizable;             // resizable and maximizable
};
// First-run: 620 x 720, fixed. Normal: 980 x 700, resizable down to 760 x 560, maximizable.
inline constexpr LayoutSize kSetupLayout{620, 720, 620, 720, false};
inline constexpr LayoutSize kNormalLayout{980, 700, 760, 560, true};

}  // namespace murel::app::shell
