/*
 * Prepares an assistant command for the wizard's terminal without starting anything.
 * plan_wizard_terminal runs the checks in order and stops at the first failure, then returns the
 * child's description together with the text that the log lines show. The child's program, folder
 * and variables come from the remembered installation, the context and the given environment
 * source.
 */
#include "wizard/wizard_terminal.h"

#include "core/command_line.h"
#include "hub/command_spec.h"
#include "wizard/child_spec.h"
#include "wizard/setup_steps.h"

namespace kiv::wizard {

namespace {

// The error_code form does not throw; a path that is missing or cannot be examined counts as no
// folder.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

} // namespace

base::Status check_wizard_command(const std::vector<std::string>& items) {
    if (items.empty()) {
        return base::fail("No command to run.");
    }
    // This reads the first item, so the check for an empty list has to come before it.
    if (!check_feature_id(items.front())) {
        return base::fail(wizard::quoted(items.front()) + " is not a kiv command.");
    }
    if (items.size() > max_command_items) {
        return base::fail("That command is too long.");
    }
    for (const std::string& item : items) {
        // The length 3 is given because the set begins with NUL; read as a plain C string it would
        // be empty. An item of 1024 bytes passes, one of 1025 does not.
        if (item.empty() || item.size() > max_command_item_bytes ||
            item.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
            return base::fail(wizard::quoted(item) + " cannot be part of a kiv command.");
        }
    }
    return {};
}

std::string wizard_command_text(const std::vector<std::string>& items) {
    return core::command_line_text("kiv", items);
}

core::CommandSpec wizard_terminal_command(const WizardContext& context, const EnvSource& env,
                                          const FoundInstall& install, const std::string& lang,
                                          const std::vector<std::string>& items) {
    core::CommandSpec spec;
    spec.program = install.python;
    // The language option goes before the items: with "tr" and the items "a" and "b" the arguments
    // are -m kiv_core --lang tr a b.
    spec.args = {"-m", "kiv_core", "--lang", lang};
    spec.args.insert(spec.args.end(), items.begin(), items.end());
    spec.cwd = is_folder(install.home) ? install.home : context.home;

    auto& vars = spec.env;
    // A variable that is not set stays out of the list instead of being passed as empty.
    for (const char* name :
         {"HOME", "USER", "LOGNAME", "TMPDIR", "SHELL", "__CF_USER_TEXT_ENCODING"}) {
        if (auto value = env.var(name)) {
            vars[name] = *value;
        }
    }
    // LC_ALL and LC_CTYPE take precedence over LANG for character handling, so a value that is not
    // UTF-8 would undo the UTF-8 LANG set below.
    for (const char* name : {"LC_ALL", "LC_CTYPE"}) {
        if (auto value = env.var(name); value && hub::is_utf8_locale(*value)) {
            vars[name] = *value;
        }
    }
    vars["KIV_HOME"] = hub::path_text(install.home);
    vars["TERM"] = "xterm-256color";
    vars["COLORTERM"] = "truecolor";
    vars["LANG"] = "en_US.UTF-8";
    // Without a data folder, or with an empty one, KIV_DATA_DIR is not set here.
    if (context.hub.data_dir && !context.hub.data_dir->empty()) {
        vars["KIV_DATA_DIR"] = hub::path_text(*context.hub.data_dir);
    }
    const ChildEnvParams params = child_env_params(context, env);
    vars["PATH"] = hub::child_path_value(params.home, params.path, params.uv);
    return spec;
}

base::Result<WizardTerminalPlan>
plan_wizard_terminal(const std::string& window_label, const std::optional<FoundInstall>& install,
                     const std::vector<std::string>& items, const std::string& lang,
                     const std::function<base::Result<WizardContext>()>& make_context,
                     const EnvSource& env) {
    if (window_label != wizard_window_label) {
        return base::fail("Only the setup wizard has a terminal.");
    }
    if (!install) {
        return base::fail("kiv is not installed yet.");
    }
    KIV_TRY(check_wizard_command(items));
    std::string text = wizard_command_text(items);
    // The context is dereferenced below only after this result has been tested.
    const base::Result<WizardContext> context = make_context();
    if (!context) {
        return base::fail(context.error());
    }
    return WizardTerminalPlan{wizard_terminal_command(*context, env, *install, lang, items),
                              std::move(text)};
}

std::string wizard_terminal_started_line(const std::string& command_text) {
    return "setup wizard: terminal runs `" + command_text + "`";
}

std::string wizard_terminal_ended_line(const std::string& command_text, bool success) {
    return "setup wizard: terminal `" + command_text +
           "` ended (success: " + (success ? "true" : "false") + ")";
}

} // namespace kiv::wizard
