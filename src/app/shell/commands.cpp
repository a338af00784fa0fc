// The command dispatcher: the nine commands of the settings page, their argument decoding and
// the shell's rejection texts. Runs on the main thread, one command at a time, each to its end.
#include "app/shell/json_text.h"
#include "app/shell/shell.h"
#include "common/timeline.h"

#include <fmt/format.h>

namespace murel::app::shell {

namespace {

using Fail = std::unexpected<std::string>;

// How the JSON reader names a value it did not expect.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", write_json(v));
        case Json::value_t::string: return fmt::format("string {}", to_compact(v));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The argument `key` of `command`: absent (when `optional`), or the value given.
std::expected<const Json*, std::string> argument(const Json& args, std::string_view command, std::string_view key,
                                                 bool optional) {
    auto it = args.find(std::string(key));
    if (it == args.end()) {
        if (optional) return nullptr;
        return Fail(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
    }
    return &*it;
}

}  // namespace

Answer Shell::invoke(const Invocation& invocation) {
    if (timeline::enabled()) timeline::mark("command " + invocation.command);
    // Only the settings window's page, served from the application's own origin, may run commands.
    if (invocation.window != SETTINGS_WINDOW || invocation.origin != APP_ORIGIN)
        return Fail(fmt::format("Command {} not found", invocation.command));
    Json args = Json::object();
    if (!invocation.args.empty()) {
        args = Json::parse(invocation.args, nullptr, false);
        if (args.is_discarded() || !args.is_object()) args = Json::object();
    }
    return dispatch(invocation.command, args);
}

Answer Shell::dispatch(const std::string& command, const Json& args) {
    if (command == "get_state") return ui_state_text(snapshot());

    if (command == "save_settings") {
        auto value = argument(args, command, "settings", false);
        if (!value) return Fail(value.error());
        const Json& settings = **value;
        if (!settings.is_object())
            return Fail(invalid_args("settings", command,
                                     fmt::format("invalid type: {}, expected struct Settings", describe(settings))));
        auto record = settings_from_content(settings);
        if (!record) return Fail(invalid_args("settings", command, record.error().message));
        if (auto checked = check_page_settings(*record); !checked)
            return Fail(invalid_args("settings", command, checked.error().message));
        auto applied = apply_settings(std::move(*record));
        if (!applied) return Fail(applied.error());
        return "null";
    }

    if (command == "finish_setup") {
        auto finished = finish_setup();
        if (!finished) return Fail(finished.error());
        return "null";
    }

    if (command == "start_setup") {
        port_.set_settings_layout(Layout::FirstRun);
        return "null";
    }

    if (command == "list_microphones") {
        // From a worker with a time limit: a wedged sound server must not freeze the window.
        return write_json(microphones_->list());
    }

    if (command == "test_microphone") {
        auto value = argument(args, command, "name", true);
        if (!value) return Fail(value.error());
        std::optional<std::string> name;
        if (*value && !(*value)->is_null()) {
            if (!(*value)->is_string())
                return Fail(invalid_args("name", command,
                                         fmt::format("invalid type: {}, expected a string", describe(**value))));
            name = (*value)->get<std::string>();
        }
        return start_mic_test(std::move(name));
    }

    if (command == "try_dictation") {
        auto value = argument(args, command, "start", false);
        if (!value) return Fail(value.error());
        if (!(*value)->is_boolean())
            return Fail(invalid_args("start", command,
                                     fmt::format("invalid type: {}, expected a boolean", describe(**value))));
        send_to_controller(*state_, ControllerMessage::Try{(*value)->get<bool>()});
        return "null";
    }

    if (command == "copy_last") {
        auto copied = copy_last_text(*state_, services_.set_clipboard_text);
        if (!copied) return Fail(copied.error());
        return "null";
    }

    if (command == "open_logs") {
        port_.open_folder(services_.logs_dir());
        return "null";
    }

    return Fail(fmt::format("Command {} not found", command));
}

}  // namespace murel::app::shell
