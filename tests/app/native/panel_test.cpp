// The tray icon on real Debian panels, with the program started as a user starts it: Xfce's panel
// (a StatusNotifier tray) dark and light, and trayer (an XEmbed tray) dark and light, under the
// light and the dark desktop look. The glyph must stand out from the panel: enough of its pixels to
// draw the mark have a contrast of at least 3:1 with the panel's colour. Each panel's picture is
// kept as an artefact (tray-*.png).
#include "desktop.h"
#include "tray_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>

namespace murel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto* const desktop_environment = ::testing::AddGlobalTestEnvironment(private_desktop_environment());

// Both trays stand along the top of the screen, 26 px high; the tray's icons start at its left end.
constexpr int kStripWidth = 160;
constexpr int kStripHeight = 26;
// A 16 px glyph covers some 70 pixels; a few stray pixels of an edge do not make a mark.
constexpr int kMarkPixels = 25;

enum class Tray { Xfce, Trayer };

struct Case {
    const char* name;
    Tray tray;
    bool dark_panel;
    bool dark_look;  // the desktop's own look (GTK theme), which the panel's colour need not follow
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The panel with the tray alone, as Xfce keeps its configuration.
void write_xfce_panel(const fs::path& config, bool dark) {
    const fs::path folder = config / "xfce4/xfconf/xfce-perchannel-xml";
    fs::create_directories(folder);
    std::ofstream(folder / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value=")" << (dark ? "true" : "false") << R"("/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="icon-size" type="uint" value="16"/>
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
}

struct Measure {
    Rgb panel;           // the panel's commonest colour before the icon came
    int strong = 0;      // pixels that changed since then, at 3:1 or more against the panel
    double highest = 1;  // the highest contrast among them
};

// The panel's colour: the commonest in the strip.
Rgb commonest(const Picture& strip) {
    std::map<std::tuple<int, int, int>, int> counts;
    for (const Rgb& p : strip.pixels) ++counts[{p.r, p.g, p.b}];
    std::tuple<int, int, int> best{};
    int most = 0;
    for (const auto& [colour, n] : counts)
        if (n > most) most = n, best = colour;
    return {static_cast<std::uint8_t>(std::get<0>(best)), static_cast<std::uint8_t>(std::get<1>(best)),
            static_cast<std::uint8_t>(std::get<2>(best))};
}

// The glyph: the pixels that differ from the panel as it was before the icon came.
Measure measure(const Picture& before, const Picture& now) {
    Measure m;
    m.panel = commonest(before);
    for (std::size_t i = 0; i < now.pixels.size() && i < before.pixels.size(); ++i) {
        if (now.pixels[i] == before.pixels[i]) continue;
        const double c = contrast(now.pixels[i], m.panel);
        m.highest = std::max(m.highest, c);
        if (c >= 3.0) ++m.strong;
    }
    return m;
}

// The strip once the panel is drawn over the `desktop`: mostly of one colour other than the
// desktop's, and the same in two looks in a row.
std::optional<Picture> drawn_panel(const Picture& desktop) {
    const Rgb background = commonest(desktop);
    Picture last;
    std::optional<Picture> drawn;
    eventually([&] {
        Picture now = grab(0, 0, kStripWidth, kStripHeight);
        const Rgb panel = commonest(now);
        const auto share = std::count(now.pixels.begin(), now.pixels.end(), panel);
        const bool steady = panel != background && share * 10 > static_cast<long>(now.pixels.size()) * 8 &&
                            now.pixels == last.pixels;
        last = std::move(now);
        if (steady) drawn = last;
        return steady;
    }, 120s);
    return drawn;
}

// The environment of the panel's processes: the test desktop's, on the tray host's private bus and
// with no look forced on them.
std::vector<std::string> panel_environment(Home& home, const TrayHost& bus) {
    std::vector<std::string> env;
    for (auto& entry : home.environment())
        if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !entry.starts_with("GTK_THEME=")) env.push_back(entry);
    env.push_back(bus.bus_variable());
    return env;
}

// Switches Xfce's panel between dark and light as its preferences do, through xfconf.
bool set_dark_mode(Home& home, const std::vector<std::string>& env, bool dark) {
    Process set({"/usr/bin/xfconf-query", "-c", "xfce4-panel", "-p", "/panels/dark-mode", "-s", dark ? "true" : "false"},
                env, home.root() / "xfconf.out");
    return set.wait(30s) == 0;
}

// The program, set up, started in the background in the panel's environment, with `theme` as its
// GTK look when one is given.
Process start_in_background(Home& home, const std::vector<std::string>& env, const std::string& theme = "") {
    home.write_settings({{"hotkey", "right-ctrl"}, {"languages", {"en"}}, {"setup_done", true}});
    std::vector<std::string> program_env = env;
    program_env.push_back("MUREL_TEST_MODELS=" + home.catalogue());
    if (!theme.empty()) program_env.push_back("GTK_THEME=" + theme);
    return Process({program().string(), "--background"}, program_env, home.root() / "murel.out");
}

class Panels : public ::testing::TestWithParam<Case> {};

TEST_P(Panels, TheTrayGlyphStandsOutFromThePanel) {
    const Case& c = GetParam();
    Home home;
    // Xfce's settings service, which the session bus starts for the panel, reads the panel's
    // configuration from the home's configuration folder, as the bus does.
    const fs::path config = home.root() / "config";
    TrayHost bus(home, /*watcher=*/false);  // the session bus; the panel is the tray host
    ASSERT_TRUE(bus.ready()) << "the private session bus did not start";
    const std::vector<std::string> env = panel_environment(home, bus);

    const Picture desktop = grab(0, 0, kStripWidth, kStripHeight);
    std::optional<Process> tray;
    if (c.tray == Tray::Xfce) {
        write_xfce_panel(config, c.dark_panel);
        tray.emplace(std::vector<std::string>{"/usr/bin/xfce4-panel"}, env, home.root() / "panel.out");
    } else {
        tray.emplace(std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "left", "--widthtype",
                                              "pixel", "--width", std::to_string(kStripWidth), "--height",
                                              std::to_string(kStripHeight), "--transparent", "true", "--alpha", "0",
                                              "--tint", c.dark_panel ? "0x303030" : "0xf2f2f2"},
                     env, home.root() / "panel.out");
    }

    const std::optional<Picture> before = drawn_panel(desktop);
    ASSERT_TRUE(before) << "the panel was not drawn";
    write_png(*before, artefacts() / (std::string("tray-") + c.name + "-empty.png"), 4);

    Process run = start_in_background(home, env, c.dark_look ? "Adwaita:dark" : "");

    Picture strip;
    Measure seen;
    const bool stands_out = eventually(
        [&] {
            strip = grab(0, 0, kStripWidth, kStripHeight);
            seen = measure(*before, strip);
            return seen.strong >= kMarkPixels;
        },
        120s);
    write_png(strip, artefacts() / (std::string("tray-") + c.name + ".png"), 4);
    std::printf("%s: panel rgb(%d, %d, %d), %d glyph pixels at 3:1 or more, highest %.1f:1\n", c.name, seen.panel.r,
                seen.panel.g, seen.panel.b, seen.strong, seen.highest);
    EXPECT_TRUE(stands_out) << "panel rgb(" << int(seen.panel.r) << ", " << int(seen.panel.g) << ", "
                            << int(seen.panel.b) << "): " << seen.strong << " pixels at 3:1 or more, highest "
                            << seen.highest << ":1\n"
                            << home.log();
    EXPECT_TRUE(run.running()) << home.log();
    // The program knows its icon is shown (a failed insertion then points to the tray's menu).
    EXPECT_TRUE(eventually([&] { return home.log().find("a tray shows the icon") != std::string::npos; }, 30s))
        << home.log();

    // Nothing on the program's error output about the icon (GDK's complaints about an embedded
    // icon come at its first map).
    std::ifstream out(home.root() / "murel.out");
    const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(said.find("-CRITICAL"), std::string::npos) << said;
    EXPECT_EQ(said.find("-WARNING"), std::string::npos) << said;
}

// Xfce's panel switched between dark and light while the program runs, as its preferences switch
// it: after each switch the glyph stands out from the panel's new colour. One panel and one start
// for both switches; the empty panel is pictured in both looks first, to tell the glyph from it.
// The pictures are kept as artefacts (tray-switched-*.png).
TEST(PanelSwitch, TheGlyphFollowsAPanelSwitchedWhileTheProgramRuns) {
    Home home;
    const fs::path config = home.root() / "config";
    TrayHost bus(home, /*watcher=*/false);
    ASSERT_TRUE(bus.ready()) << "the private session bus did not start";
    const std::vector<std::string> env = panel_environment(home, bus);
    const auto switch_panel = [&](bool dark) { return set_dark_mode(home, env, dark); };

    const Picture desktop = grab(0, 0, kStripWidth, kStripHeight);
    write_xfce_panel(config, true);
    Process panel({"/usr/bin/xfce4-panel"}, env, home.root() / "panel.out");
    std::map<bool, Picture> empty;  // by darkness
    std::optional<Picture> drawn = drawn_panel(desktop);
    ASSERT_TRUE(drawn) << "the panel was not drawn";
    empty[true] = *drawn;
    ASSERT_TRUE(switch_panel(false));
    ASSERT_TRUE(eventually([&] { return (drawn = drawn_panel(desktop)) && commonest(*drawn) != commonest(empty[true]); }))
        << "the panel did not turn light";
    empty[false] = *drawn;
    ASSERT_TRUE(switch_panel(true));

    Process run = start_in_background(home, env);

    const bool looks[] = {true, false, true};  // as started, then switched twice
    for (std::size_t i = 0; i < std::size(looks); ++i) {
        const bool dark = looks[i];
        const std::string look = std::string(dark ? "dark" : "light") + (i == 0 ? "" : "-switched");
        SCOPED_TRACE(look);
        const Picture& before = empty[dark];
        Picture strip;
        Measure seen;
        // The panel itself has its new colour: the glyph's pixels are told from it.
        const bool stands_out = eventually(
            [&] {
                strip = grab(0, 0, kStripWidth, kStripHeight);
                seen = measure(before, strip);
                return commonest(strip) == commonest(before) && seen.strong >= kMarkPixels;
            },
            60s);
        write_png(strip, artefacts() / ("tray-switched-" + look + ".png"), 4);
        std::printf("%s panel: rgb(%d, %d, %d), %d glyph pixels at 3:1 or more, highest %.2f:1\n", look.c_str(),
                    seen.panel.r, seen.panel.g, seen.panel.b, seen.strong, seen.highest);
        EXPECT_TRUE(stands_out) << seen.strong << " pixels at 3:1 or more, highest " << seen.highest << ":1\n"
                                << home.log();
        if (i + 1 < std::size(looks)) {
            ASSERT_TRUE(switch_panel(looks[i + 1]));
        }
    }
    EXPECT_TRUE(run.running()) << home.log();
}

// The glyph's pixels in the tray's strip: those inside `box` (left, top, right, bottom) at 3:1 or
// more against the strip's commonest colour (the panel's), and the highest contrast there. None
// while the panel is still being drawn around the glyph (the box's commonest colour is not the
// panel's).
Measure measure_in(const Picture& strip, const std::array<int, 4>& box) {
    Measure m;
    m.panel = commonest(strip);
    if (commonest(strip.part(box[0], box[1], box[2] - box[0] + 1, box[3] - box[1] + 1)) != m.panel) return m;
    for (int y = box[1]; y <= box[3]; ++y)
        for (int x = box[0]; x <= box[2]; ++x) {
            const double c = contrast(strip.at(x, y), m.panel);
            m.highest = std::max(m.highest, c);
            if (c >= 3.0) ++m.strong;
        }
    return m;
}

// Xfce's panel started dark and switched to light, then back to dark, while the program runs, as a
// user switches it in its preferences, with no switch before the program started: after each switch
// the glyph, where it was first drawn, stands out from the panel's new colour. The pictures are kept
// as artefacts (tray-first-switch-*.png).
TEST(PanelSwitch, TheGlyphFollowsTheFirstSwitchesOfAPanelStartedBeforeTheProgram) {
    Home home;
    const fs::path config = home.root() / "config";
    TrayHost bus(home, /*watcher=*/false);
    ASSERT_TRUE(bus.ready()) << "the private session bus did not start";
    const std::vector<std::string> env = panel_environment(home, bus);
    const Picture desktop = grab(0, 0, kStripWidth, kStripHeight);
    write_xfce_panel(config, true);
    Process panel({"/usr/bin/xfce4-panel"}, env, home.root() / "panel.out");
    const std::optional<Picture> empty = drawn_panel(desktop);
    ASSERT_TRUE(empty) << "the panel was not drawn";

    Process run = start_in_background(home, env);
    // Where the glyph is: the pixels that changed once it came, on the panel as it started.
    Picture strip;
    ASSERT_TRUE(eventually([&] {
        strip = grab(0, 0, kStripWidth, kStripHeight);
        return measure(*empty, strip).strong >= kMarkPixels;
    }, 120s)) << home.log();
    std::array<int, 4> box{kStripWidth, kStripHeight, -1, -1};
    for (int y = 0; y < kStripHeight; ++y)
        for (int x = 0; x < kStripWidth; ++x)
            if (!(strip.at(x, y) == empty->at(x, y)))
                box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
    write_png(strip, artefacts() / "tray-first-switch-dark.png", 4);

    for (const bool dark : {false, true}) {
        const std::string look = dark ? "dark" : "light";
        SCOPED_TRACE("switched " + look);
        const Rgb was = commonest(strip);
        ASSERT_TRUE(set_dark_mode(home, env, dark));
        ASSERT_TRUE(eventually([&] { return commonest(grab(0, 0, kStripWidth, kStripHeight)) != was; }, 60s))
            << "the panel did not turn " << look;
        Measure seen;
        const bool stands_out = eventually(
            [&] {
                strip = grab(0, 0, kStripWidth, kStripHeight);
                seen = measure_in(strip, box);
                return seen.strong >= kMarkPixels;
            },
            30s);
        write_png(strip, artefacts() / ("tray-first-switch-" + look + "-again.png"), 4);
        std::printf("switched %s: panel rgb(%d, %d, %d), %d glyph pixels at 3:1 or more, highest %.2f:1\n",
                    look.c_str(), seen.panel.r, seen.panel.g, seen.panel.b, seen.strong, seen.highest);
        EXPECT_TRUE(stands_out) << seen.strong << " pixels at 3:1 or more, highest " << seen.highest << ":1\n"
                                << home.log();
    }
    EXPECT_TRUE(run.running()) << home.log();
}

INSTANTIATE_TEST_SUITE_P(
    Trays, Panels,
    ::testing::Values(Case{"xfce-dark", Tray::Xfce, true, false}, Case{"xfce-light", Tray::Xfce, false, false},
                      Case{"xfce-dark-on-a-dark-look", Tray::Xfce, true, true},
                      Case{"trayer-dark", Tray::Trayer, true, false}, Case{"trayer-light", Tray::Trayer, false, false},
                      Case{"trayer-dark-on-a-dark-look", Tray::Trayer, true, true},
                      Case{"trayer-light-on-a-dark-look", Tray::Trayer, false, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
}  // namespace murel::test
