// The page tests' fixtures (tests/ui/fixtures) are what the shell sends: each is made here by the
// shell's own serialisers and must equal the file. Run with MUREL_UPDATE_FIXTURES=1 to rewrite them.
#include "app/shell/json_text.h"
#include "app/shell/microphones.h"
#include "app/shell/ui_state.h"
#include "app/models/model_manager.h"
#include "app/store/models.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace murel::app::shell {
namespace {

namespace fs = std::filesystem;
// The directory is found from the source tree, so a rewrite updates the very files the page tests
// read.
const fs::path kFixtures = fs::path(murel::test::source_dir()) / "tests" / "ui" / "fixtures";

Settings settings_with(std::vector<std::string> languages, bool setup_done = true) {
    Settings s;
    s.languages = std::move(languages);
    s.setup_done = setup_done;
    return s;
}

const std::vector<std::string> kSuggested{"en", "ru"};
const GraphicsCard kCard{"NVIDIA GeForce RTX 3060", false};

ModelInfo full_model(std::optional<std::string> gpu = std::nullopt) {
    return {model_display_name(FULL_MODEL), size_text(FULL_MODEL.size), std::move(gpu)};
}
ModelInfo compact_model() { return {model_display_name(COMPACT_MODEL), size_text(COMPACT_MODEL.size), std::nullopt}; }
std::string downloading(const ModelInfo& model) { return "Downloading the speech model (" + model.size + ")"; }

// Pairs each fixture's base name with the JSON the shell's serialisers make for it. Both tests
// walk this list, so a scenario added here is both checked and allowed to exist on disk.
std::vector<std::pair<std::string, Json>> fixtures() {
    using audio::InputDevice;
    using audio::InputKind;
    std::vector<std::pair<std::string, Json>> out;
    // The states as the Windows program sends them (the pages' own texts); the page tests make the
    // Linux ones from these with "system" changed.
    auto state = [&](const char* name, UiState s) {
        // Every UI state is stamped with system "windows" before it is serialised, overriding what
        // make_ui_state set.
        s.system = "windows";
        out.emplace_back(name, ui_state_to_json(s));
    };
    state("ui-state-ready",
          make_ui_state(settings_with({"ru", "en"}), StatusReady{}, "Vulkan0 (NVIDIA GeForce RTX 3060)", kSuggested,
                        full_model(kCard.name), true, Speed{0.15, 2.34}, kCard));
    // Covers the empty case: no chosen languages, no suggestions, an empty ModelInfo and no
    // graphics card.
    state("ui-state-ready-cpu", make_ui_state(settings_with({}), StatusReady{}, "CPU (AVX2)", {}, ModelInfo{}, false,
                                              Speed{std::nullopt, 12.6}, std::nullopt));
    state("ui-state-first-run",
          make_ui_state(settings_with({"en"}, false), StatusPreparing{downloading(full_model()), 0.425f}, "",
                        kSuggested, full_model(kCard.name), false, Speed{}, kCard));
    state("ui-state-downloading",
          make_ui_state(settings_with({"de", "fr", "it"}), StatusPreparing{downloading(compact_model()), 0.004f}, "",
                        kSuggested, compact_model(), false, Speed{}, std::nullopt));
    state("ui-state-loading",
          make_ui_state(settings_with({"en"}), StatusPreparing{"Loading the speech model", std::nullopt}, "",
                        kSuggested, full_model(), false, Speed{}, kCard));
    {
        // log_problem and settings_reset are set after make_ui_state, so these two scenarios build
        // the state first and then fill in the field.
        UiState s = make_ui_state(settings_with({"en"}), StatusReady{}, "CPU (AVX2)", kSuggested, full_model(), true,
                                  Speed{std::nullopt, 3.1}, std::nullopt);
        s.log_problem = "The log file C:\\Users\\Zoë\\AppData\\Local\\Murel\\Logs\\murel.log cannot be opened: "
                        "Access is denied. Murel goes on without a log.";
        state("ui-state-log-problem", std::move(s));
    }
    {
        // A start that found the settings file unusable: the defaults, in the first-run layout.
        UiState s = make_ui_state(settings_with({"en"}, false), StatusPreparing{"Loading the speech model", std::nullopt},
                                  "", kSuggested, full_model(), false, Speed{}, std::nullopt);
        s.settings_reset = "Your settings could not be read, so Murel started with the default settings. The old "
                           "file was kept as C:\\Users\\Zoë\\AppData\\Roaming\\Murel\\settings.json.unreadable-1.";
        state("ui-state-settings-reset", std::move(s));
    }
    state("ui-state-error",
          make_ui_state(settings_with({"en"}), StatusError{"The speech model could not be downloaded: connection refused"},
                        "", kSuggested, full_model(), false, Speed{}, std::nullopt));

    // Three microphone lists follow: a mixed one, one with only a line input and an empty one.
    // Each is serialised together with what choose_preferred picks from it.
    const InputDevice usb{"Microphone (USB Audio Device)", InputKind::Microphone, true};
    const InputDevice line{"Line In (Capture Card (1) Audio)", InputKind::Line, true};
    std::vector<InputDevice> usual{usb,
                                   {"Headset Microphone (Jabra Evolve 65)", InputKind::Headset, false},
                                   {"Microphone 10", InputKind::Microphone, false},
                                   {"Microphone 2", InputKind::Microphone, false},
                                   {"Line In (Capture Card (1) Audio)", InputKind::Line, false},
                                   {"Stereo Mix (High Definition Audio)", InputKind::Other, false}};
    out.emplace_back("microphones-usual", microphone_list_json(usual, audio::choose_preferred(usual)));
    out.emplace_back("microphones-line-only", microphone_list_json({line}, audio::choose_preferred({line})));
    out.emplace_back("microphones-none", microphone_list_json({}, audio::choose_preferred({})));

    // overlay_json returns text, so it is parsed back into Json and written in the same indented
    // form as the other fixtures.
    auto overlay = [&](const char* name, const OverlayState& s) { out.emplace_back(name, Json::parse(overlay_json(s))); };
    overlay("overlay-hidden", OverlayHidden{});
    overlay("overlay-recording", OverlayRecording{{}, "Ctrl", "Right Ctrl", "Tap", false, std::nullopt});
    overlay("overlay-finishing", OverlayFinishing{0.0f});
    overlay("overlay-message", OverlayMessage{"Cancelled", ResultIcon::Cancelled, false});
    return out;
}

// Read in binary mode so that line endings are compared byte for byte. A missing file reads as an
// empty string and fails the comparison rather than throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(PageFixtures, AreWhatTheShellSends) {
    const char* update = std::getenv("MUREL_UPDATE_FIXTURES");
    // Only the exact value "1" rewrites; any other value, or an unset variable, compares instead.
    const bool rewrite = update && std::string_view(update) == "1";
    for (const auto& [name, json] : fixtures()) {
        SCOPED_TRACE(name);
        const fs::path file = kFixtures / (name + ".json");
        // The expected file text is write_json(json, 1) followed by one trailing newline.
        const std::string text = write_json(json, 1) + "\n";
        if (rewrite) {
            // In rewrite mode the file is truncated and overwritten with no comparison, so that
            // run passes with whatever the serialisers produce.
            std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
            continue;
        }
        EXPECT_EQ(read_file(file), text) << file << " differs from what the shell sends; rewrite the fixtures with "
                                         << "MUREL_UPDATE_FIXTURES=1";
        // The compact text is what goes out; the file is its indented form.
        EXPECT_EQ(write_json(Json::parse(text)), write_json(json));
    }
}

// The reverse check: every .json file in the directory must come from fixtures(), so a stale or
// hand-made file fails, while other extensions are ignored. A fixture missing from disk is caught
// by the test above, where it reads as empty.
TEST(PageFixtures, NoneIsWrittenByHand) {
    std::set<std::string> made;
    for (const auto& [name, json] : fixtures()) made.insert(name + ".json");
    for (const auto& entry : fs::directory_iterator(kFixtures)) {
        if (entry.path().extension() != ".json") continue;
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_TRUE(made.contains(entry.path().filename().string()))
            << "a page fixture the shell's serialisers do not make: add its scenario to fixtures()";
    }
}

}  // namespace
}  // namespace murel::app::shell
