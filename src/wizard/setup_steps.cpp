/*
 * Turns the page's JSON request for a setup step into a child process and runs it. parse_spec
 * checks the shape of the request, step_arguments checks the values and builds the command line,
 * and prepare_input serialises the optional input. run_wizard_step joins them and takes the
 * running-step slot only after these checks have passed, so a refused request never occupies it.
 * The numeric values of SpecKind index the tables here, so their order must match the enum.
 */
#include "wizard/setup_steps.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/utf8.h"
#include "platform/app.h"
#include "platform/ipc.h"
#include "platform/ipc_args.h"
#include "wizard/child_spec.h"
#include "wizard/context.h"
#include "wizard/wizard_state.h"

namespace kiv::wizard {

namespace {

// Seconds, indexed by SpecKind: telegram_pair has the value 2 and so gets 720.
constexpr std::array<std::uint64_t, 4> step_limits{1800, 1800, 720, 900};
constexpr std::array<std::string_view, 4> kind_words{"install", "run", "telegram_pair",
                                                     "spine_deploy"};

// An empty string passes here; the value rules are applied later, in step_arguments.
base::Result<std::string> text_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) {
        return base::fail(std::string("missing field `") + key + "`");
    }
    if (!it->is_string()) {
        return base::fail(platform::ui::args::invalid_type(*it, "a string"));
    }
    return it->get<std::string>();
}

// Controls, format characters and separators that would hide or garble a
// value inside a message.
bool is_unprintable(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xE0000 && c <= 0xE007F);
}

} // namespace

base::Result<Spec> parse_spec(const nlohmann::json& value,
                              const std::vector<std::string>& repeated) {
    if (!value.is_object()) {
        return base::fail(platform::ui::args::invalid_type(value, "internally tagged enum Spec"));
    }
    const auto given_twice = [&](std::string_view key) -> base::Status {
        if (std::find(repeated.begin(), repeated.end(), key) != repeated.end()) {
            return base::fail("duplicate field `" + std::string(key) + "`");
        }
        return {};
    };
    // Tested before the member is read, so a repeated "kind" is reported as a duplicate even if
    // its last value is unknown.
    KIV_TRY(given_twice("kind"));
    KIV_TRY_LET(kind, text_member(value, "kind"));
    Spec spec;
    std::size_t index = 0;
    while (index < kind_words.size() && kind_words[index] != *kind) {
        ++index;
    }
    if (index == kind_words.size()) {
        return base::fail("unknown variant `" + *kind +
                          "`, expected one of `install`, `run`, `telegram_pair`, `spine_deploy`");
    }
    // Valid because kind_words follows the enum's order: "run" is found at index 1, which is
    // SpecKind::run.
    spec.kind = static_cast<SpecKind>(index);
    // The member that each kind reads, by the same index; telegram_pair carries none. A repeated
    // "features" in a "run" request is therefore ignored.
    static constexpr std::array<std::string_view, 4> kind_members{"features", "target", "", "dir"};
    if (!kind_members[index].empty()) {
        KIV_TRY(given_twice(kind_members[index]));
    }
    switch (spec.kind) {
    case SpecKind::install: {
        auto it = value.find("features");
        if (it == value.end()) {
            return base::fail("missing field `features`");
        }
        if (!it->is_array()) {
            return base::fail(platform::ui::args::invalid_type(*it, "a sequence"));
        }
        // Order and repeats are kept, and an empty array passes; step_arguments is what refuses an
        // empty list.
        for (const nlohmann::json& item : *it) {
            if (!item.is_string()) {
                return base::fail(platform::ui::args::invalid_type(item, "a string"));
            }
            spec.features.push_back(item.get<std::string>());
        }
        break;
    }
    case SpecKind::run: {
        KIV_TRY_LET(target, text_member(value, "target"));
        spec.target = std::move(*target);
        break;
    }
    case SpecKind::telegram_pair:
        break;
    case SpecKind::spine_deploy: {
        KIV_TRY_LET(dir, text_member(value, "dir"));
        spec.dir = std::move(*dir);
        break;
    }
    }
    return spec;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        std::size_t len = base::utf8_sequence_length(text);
        if (len == 0) {
            out += "\\u{fffd}";
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = base::utf8_decode(text, len);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (is_unprintable(c)) {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
                out += buffer;
            } else {
                out.append(text.substr(0, len));
            }
        }
        text.remove_prefix(len);
    }
    out += '"';
    return out;
}

base::Status check_feature_id(std::string_view text) {
    // The first character is tested here and the loop starts at the second: "a-1" passes, "1a" and
    // "-a" do not. An id can thus neither look like an option to the child nor contain the comma
    // that separates joined features.
    bool ok = !text.empty() && text.size() <= 32 && text.front() >= 'a' && text.front() <= 'z';
    for (std::size_t i = 1; ok && i < text.size(); ++i) {
        const char c = text[i];
        ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    }
    if (!ok) {
        return base::fail(quoted(text) + " is not a feature id.");
    }
    return {};
}

base::Status check_spine_dir(std::string_view text) {
    // The leading slash keeps the value from being read as an option, and a NUL would cut the
    // argument short, as process arguments end at the first one. This tests text only, not whether
    // the folder exists.
    const bool ok = !text.empty() && text.size() <= 1024 && text.front() == '/' && text != "/" &&
                    text.find('\0') == std::string_view::npos;
    if (!ok) {
        return base::fail(quoted(text) + " is not a folder for the spine.");
    }
    return {};
}

base::Result<StepArguments> step_arguments(const Spec& spec) {
    StepArguments out;
    out.limit_seconds = step_limits[static_cast<std::size_t>(spec.kind)];
    switch (spec.kind) {
    case SpecKind::install: {
        if (spec.features.empty() || spec.features.size() > 32) {
            return base::fail("Choose between 1 and 32 features to install.");
        }
        std::string joined;
        for (const std::string& feature : spec.features) {
            KIV_TRY(check_feature_id(feature));
            // The comma goes before each feature but the first: "a" and "b" give "a,b", passed as
            // one argument.
            if (!joined.empty()) {
                joined += ',';
            }
            joined += feature;
        }
        out.args = {"setup", "install", "--features", std::move(joined), "--json"};
        break;
    }
    case SpecKind::run:
        KIV_TRY(check_feature_id(spec.target));
        out.args = {"setup", "run", spec.target, "--json"};
        break;
    case SpecKind::telegram_pair:
        out.args = {"telegram", "pair", "--json"};
        break;
    case SpecKind::spine_deploy:
        KIV_TRY(check_spine_dir(spec.dir));
        out.args = {"net", "spine", "deploy", spec.dir, "--json"};
        break;
    }
    return out;
}

base::Result<std::optional<std::string>> prepare_input(const std::optional<nlohmann::json>& input) {
    // A missing input and a JSON null mean the same: nothing is prepared for the child.
    if (!input || input->is_null()) {
        return std::optional<std::string>();
    }
    if (!input->is_object()) {
        return base::fail("The input must be a JSON object.");
    }
    // The replace handler turns invalid UTF-8 inside strings into the replacement character; the
    // default handler would throw.
    std::string text = input->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Measured before the line feed is added, so a text of exactly 65536 bytes passes and becomes
    // 65537 with it.
    if (text.size() > max_input_bytes) {
        return base::fail("The input is larger than 64 KiB.");
    }
    text += '\n';
    return std::optional<std::string>(std::move(text));
}

base::Result<StepOutcome> run_wizard_step(const AppParts& parts, const Spec& spec,
                                          const std::optional<nlohmann::json>& input, bool turkish,
                                          const platform::ui::Channel& events) {
    const std::shared_ptr<Wizard>& wizard = parts.wizard;
    if (!wizard) {
        return base::fail("kiv is not installed yet.");
    }
    std::optional<FoundInstall> install = current_install(*wizard);
    if (!install) {
        return base::fail("kiv is not installed yet.");
    }
    KIV_TRY_LET(arguments, step_arguments(spec));
    KIV_TRY_LET(prepared, prepare_input(input));
    KIV_TRY_LET(context, wizard_context(parts));
    ProcessEnv env;
    const ChildEnvParams params = child_env_params(*context, env);
    const StepSpec step = core_module_spec(params, InstallPaths{install->python, install->home},
                                           turkish, std::move(arguments->args),
                                           std::move(*prepared), arguments->limit_seconds);

    // From here on another step may already hold the slot, in which case the error is returned and
    // no child starts.
    KIV_TRY_LET(guard, begin_step(*wizard));
    base::Result<StepOutcome> outcome = run_step(parts.core, step, guard->cancel(), events);
    // The slot is given back before the ended event goes out, so a page that starts its next step
    // on that event does not find this one still in the way.
    end_step(*guard);
    if (!outcome) {
        // A step that could not be run returns its error without going through send_ended.
        return outcome;
    }
    return send_ended(events, *outcome);
}

} // namespace kiv::wizard
