// The command dispatcher: the nine commands of the settings page, their argument decoding and
// the shell's rejection texts. Runs on the main thread, one command at a time, each to its end,
// except that `invoke_async` answers the microphone list later, so the loop never waits for the
// sound server.
#include "app/shell/json_text.h"
#include "app/shell/shell.h"
#include "common/log.h"
#include "common/timeline.h"

#include <fmt/format.h>

#include <utility>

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

constexpr std::string_view kCommands[] = {"get_state",        "save_settings",   "list_microphones",
                                          "test_microphone",  "try_dictation",   "copy_last",
                                          "open_logs",        "start_setup",     "finish_setup"};

// One of the nine names, whole: a name is only lower-case letters and underscores, so a name cut
// short by a NUL or carrying any other character never matches.
bool known_command(std::string_view name) {
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    for (auto command : kCommands)
        if (command == name) return true;
    return false;
}

// The arguments: a JSON object, or none at all (an empty text).
std::expected<Json, std::string> arguments(std::string_view command, const std::string& text) {
    if (text.empty()) return Json::object();
    Json args;
    try {
        args = Json::parse(text);
    } catch (const Json::parse_error& e) {
        // The reader's own words, without its exception tag.
        return Fail(fmt::format("invalid args for command `{}`: {}", command, json_error_text(e)));
    }
    if (!args.is_object())
        return Fail(fmt::format("invalid args for command `{}`: invalid type: {}, expected a map", command,
                                describe(args)));
    return args;
}

}  // namespace

Answer Shell::invoke(const Invocation& invocation) {
    if (timeline::enabled()) timeline::mark("command " + invocation.command);
    // Only the settings window's page, served from the application's own origin, may run commands.
    if (invocation.window != SETTINGS_WINDOW || invocation.origin != APP_ORIGIN ||
        !known_command(invocation.command))
        return Fail(fmt::format("Command {} not found", invocation.command));
    auto args = arguments(invocation.command, invocation.args);
    if (!args) return Fail(args.error());
    return dispatch(invocation.command, *args);
}

void Shell::invoke_async(const Invocation& invocation, Reply reply) {
    const bool later = invocation.command == "list_microphones" && invocation.window == SETTINGS_WINDOW &&
                       invocation.origin == APP_ORIGIN && arguments(invocation.command, invocation.args).has_value();
    if (!later) {
        reply(invoke(invocation));
        return;
    }
    if (timeline::enabled()) timeline::mark("command " + invocation.command);
    list_microphones_later(std::move(reply));
}

// One answer, on the main thread: the list when its reading ends in time, else the last list known
// once the limit has passed. A sound server that does not answer holds a worker, never the loop.
void Shell::list_microphones_later(Reply reply) {
    auto self = shared_from_this();
    auto pending = std::make_shared<Reply>(std::move(reply));  // empty once answered; main thread only
    port_.post_after(MICROPHONE_LIST_LIMIT, [self, pending] {
        if (!*pending) return;
        log::warn("murel", "the sound server did not list its inputs in time; answering the last list known");
        std::exchange(*pending, nullptr)(write_json(self->microphones_->last()));
    });
    microphones_->request([self, pending](const Json& list) {
        self->port_.post([pending, text = write_json(list)] {
            if (*pending) std::exchange(*pending, nullptr)(text);
        });
    });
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
