/*
 * Searches for an existing installation, points the hub settings and chat.json at it where they
 * need it, and reports the outcome. discover runs in a fixed order: context, search, home folder
 * creation, hub settings, chat folder, Wizard record, and last the readiness check, which reads
 * the settings again to see the state after the writes. The two write helpers decide for
 * themselves whether a write is needed. Failures to create a folder or save a file are logged and
 * do not stop the run. discovery_json turns the result into the reply text.
 */
#include "wizard/discovery.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "core/app_log.h"
#include "core/core.h"
#include "hub/captured.h"
#include "hub/command_spec.h"
#include "hub/hub_switch.h"
#include "hub/probe.h"
#include "platform/app.h"
#include "wizard/install.h"

namespace kiv::wizard {

namespace {

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::string text(const fs::path& path) {
    return hub::path_text(path);
}

// Two absent values are equal; two present ones when they name the same
// path component by component.
bool same_setting(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || hub::same_components(*a, *b);
}

// The saved hub settings are left alone when they name an interpreter that
// exists and a folder; whether the folder exists is not asked here.
bool hub_settings_usable(const core::HubSettings& hub) {
    return hub.python && is_file(*hub.python) && hub.kiv_home && !hub.kiv_home->empty();
}

// Stricter than hub_settings_usable: the folder must exist. With a valid interpreter and a
// kiv_home that is currently missing, nothing is overwritten, yet hub_ready reports false.
bool hub_ready(const core::HubSettings& hub) {
    return hub.python && is_file(*hub.python) && hub.kiv_home && is_folder(*hub.kiv_home);
}

void write_hub_settings(core::Core& core, const FoundInstall& found,
                        const DiscoveryEffects& effects, Discovery& discovery) {
    // Settings are read anew, not taken from the context, because the search in between can block
    // on probes while the settings change.
    core::HubSettings hub = core::clone_settings(core).hub;
    if (hub_settings_usable(hub)) {
        return;
    }
    hub.python = found.python;
    hub.kiv_home = found.home;
    if (std::optional<std::string> problem = hub::apply_hub_settings(core, std::move(hub))) {
        core::log_app(&core, "setup wizard: the hub settings: " + *problem);
    }
    core::log_app(&core, "setup wizard: wrote the hub settings (python, kiv_home)");
    if (effects.emit_snapshot) {
        effects.emit_snapshot();
    }
    discovery.saved_hub = true;
}

void write_chat_folder(const core::Core* core, const fs::path& chat_json, const EnvSource& env,
                       const FoundInstall& found, const DiscoveryEffects& effects,
                       Discovery& discovery) {
    const core::ChatSettings current = core::read_chat_settings(chat_json);
    // A full copy, so the other chat settings survive the rewrite.
    core::ChatSettings next = current;
    // The chat windows take KIV_HOME before chat.json, so that is the
    // folder their interpreter is judged against.
    fs::path folder;
    // A folder from the environment is used only for the interpreter check and is not stored;
    // kiv_home in chat.json stays as it was. A blank variable counts as unset.
    if (std::optional<std::string> from_env = env.var("KIV_HOME");
        from_env && !base::trim_unicode(*from_env).empty()) {
        folder = *from_env;
    } else if (current.kiv_home && is_folder(*current.kiv_home)) {
        folder = *current.kiv_home;
    } else {
        folder = found.home;
        next.kiv_home = found.home;
    }
    // The saved interpreter is replaced only when venv_python yields nothing for it and this
    // folder.
    if (!hub::venv_python(folder, current.python)) {
        next.python = found.python;
    }
    // When neither value changed, the file is not rewritten and the chat windows are not told to
    // forget their folder.
    if (same_setting(next.kiv_home, current.kiv_home) &&
        same_setting(next.python, current.python)) {
        return;
    }
    if (base::Status saved = core::write_chat_settings(next, chat_json); !saved) {
        core::log_app(core,
                      "setup wizard: " + text(chat_json) + " could not be saved: " + saved.error());
        return;
    }
    if (effects.forget_chat_home) {
        effects.forget_chat_home();
    }
    core::log_app(core, "setup wizard: wrote the chat windows' folder");
    discovery.saved_chat = true;
}

} // namespace

base::Result<Discovery> discover(const AppParts& parts, const DiscoveryEffects& effects,
                                 const EnvSource& env, const SearchLimits& limits) {
    KIV_TRY_LET(context, wizard_context(parts));
    core::Core* core = parts.core.get();
    const fs::path chat_json = effects.chat_json.value_or(fs::path());

    SearchResult search = find_install(*context, env, chat_json, limits);

    Discovery discovery;
    // Copied, not moved: search.uv is needed again for the Wizard record below.
    discovery.uv = search.uv;
    discovery.rejected = std::move(search.rejected);
    discovery.default_home = std::move(search.default_home);

    if (search.found) {
        const FoundInstall& found = *search.found;
        if (found.kind == InstallKind::UvTool || found.kind == InstallKind::Command) {
            std::error_code ec;
            // This must happen before hub_ready checks for a real folder. A folder that already
            // exists is no error.
            fs::create_directories(found.home, ec);
            if (ec) {
                core::log_app(core, "setup wizard: " + text(found.home) +
                                        " could not be created: " + ec.message());
            }
        }
        if (core) {
            write_hub_settings(*core, found, effects, discovery);
        }
        if (effects.chat_json) {
            write_chat_folder(core, chat_json, env, found, effects, discovery);
        }
        core::log_app(core, "setup wizard: found " + found.version + " (" +
                                std::string(install_kind_log_name(found.kind)) + ") at " +
                                text(found.python) + ", KIV_HOME " + text(found.home));
    } else {
        core::log_app(core, "setup wizard: no kiv found");
    }

    // Both are stored even when empty, so a result from an earlier discovery does not linger. This
    // has to come before search.found is moved out below. Each field is locked separately, so a
    // reader could see the new found beside the old uv.
    if (const std::shared_ptr<Wizard>& wizard = parts.wizard) {
        *wizard->found.lock() = search.found;
        *wizard->uv.lock() = search.uv;
    }

    discovery.kiv = std::move(search.found);
    // Without a Core the answer is false, whatever was found.
    discovery.hub_ready = core && hub_ready(core::clone_settings(*core).hub);
    discovery.install_version = install_pin(env.var("KIV_INSTALL_VERSION"));
    return discovery;
}

base::Result<Discovery> discover(const AppParts& parts, const DiscoveryEffects& effects) {
    const ProcessEnv env;
    return discover(parts, effects, env);
}

base::Result<std::string> discovery_json(const Discovery& discovery) {
    using Json = nlohmann::ordered_json;
    // The writer refuses a path that is not valid UTF-8; its words are the
    // command's error.
    const auto path = [](const fs::path& p) {
        return Json(p.native());
    };
    const auto optional_path = [&](const std::optional<fs::path>& p) {
        return p ? path(*p) : Json(nullptr);
    };
    Json kiv = nullptr;
    if (discovery.kiv) {
        const FoundInstall& found = *discovery.kiv;
        kiv = Json::object();
        kiv["python"] = path(found.python);
        kiv["home"] = path(found.home);
        kiv["kind"] = install_kind_word(found.kind);
        kiv["via"] = path(found.via);
        kiv["version"] = found.version;
        kiv["uv_tool"] = found.uv_tool;
    }
    Json rejected = Json::array();
    for (const RejectedPython& r : discovery.rejected) {
        Json entry = Json::object();
        entry["python"] = path(r.python);
        entry["kind"] = install_kind_word(r.kind);
        entry["problem"] = r.problem;
        rejected.push_back(std::move(entry));
    }
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the reply.
    Json reply = Json::object();
    reply["kiv"] = std::move(kiv);
    reply["uv"] = optional_path(discovery.uv);
    reply["rejected"] = std::move(rejected);
    reply["saved_hub"] = discovery.saved_hub;
    reply["saved_chat"] = discovery.saved_chat;
    reply["default_home"] = path(discovery.default_home);
    reply["install_version"] =
        discovery.install_version ? Json(*discovery.install_version) : Json(nullptr);
    reply["hub_ready"] = discovery.hub_ready;
    try {
        // Strings are checked for UTF-8 when dumped, not when stored, so this is the call that
        // needs the guard.
        return reply.dump();
    } catch (const nlohmann::json::exception& e) {
        return base::fail(e.what());
    }
}

} // namespace kiv::wizard
