/*
 * Hands files and settings addresses to the system and turns failures into log lines or dialogs.
 * Opening the hub log first reads the data folder from the supervisor's state, then checks that
 * the file exists, and only then goes to the system opener. Settings panes take the privacy
 * service when there is one and the App's URL opener otherwise. The dialogs end in show_dialog,
 * where a dialog that cannot be shown leaves a log line.
 */
#include "shell/opener.h"

#include <optional>
#include <system_error>

#include "core/app_log.h"
#include "core/core.h"
#include "platform/app.h"
#include "platform/privacy.h"
#include "shell/permissions.h"

namespace kiv::shell {

namespace fs = std::filesystem;
namespace ui = platform::ui;

namespace {

constexpr const char* hub_log_title = "Hub log";

// Where the system has no privacy settings to open, the user is told what
// gives an app the camera there; the settings window's hub section and the
// setup wizard's camera card say the same.
constexpr const char* camera_access_title = "Camera access";
constexpr const char* camera_access_advice =
    "The hub kiv runs cannot use the camera. On Linux your user account needs access to the "
    "camera device (/dev/video*), usually through the video group.";

std::optional<fs::path> resolved_hub_data_dir(const Services& services) {
    auto core = services.core;
    if (!core) {
        return std::nullopt;
    }
    // The path is copied into the return value before this lock is released, so callers do not
    // hold the supervisor while they touch the disk or show a dialog.
    auto supervisor = core->supervisor.lock();
    if (!supervisor->resolved) {
        return std::nullopt;
    }
    return supervisor->resolved->data_dir;
}

} // namespace

void open_with_system(ui::App& app, const Services& services, const fs::path& path) {
    if (base::Status opened = app.open_path(path); !opened) {
        core::log_app(services.core.get(),
                      path.string() + " could not be opened: " + opened.error());
    }
}

void open_hub_log(ui::App& app, const Services& services) {
    std::optional<fs::path> data_dir = resolved_hub_data_dir(services);
    if (!data_dir) {
        show_message_dialog(
            app, services, hub_log_title,
            "The hub is not set up yet: pick the kiv checkout in kiv's settings window.");
        return;
    }
    const fs::path log = *data_dir / "logs" / "kiv.log";
    std::error_code ec;
    const fs::file_status status = fs::status(log, ec);
    // A missing file can surface as an error code or as a not-found status, so both are tested; a
    // folder that cannot be read gets the same dialog.
    if (ec || !fs::exists(status)) {
        show_message_dialog(app, services, hub_log_title,
                            "The hub has not written its log yet: " + log.string());
        return;
    }
    open_with_system(app, services, log);
}

// Returns the status instead of logging it, because callers react differently: the camera one adds
// a dialog with advice, open_permission_settings only logs.
base::Status open_privacy_pane(ui::App& app, const Services& services, const std::string& address) {
    if (auto privacy = services.privacy) {
        return privacy->open_settings_pane(address);
    }
    return app.open_url(address);
}

void open_camera_privacy_settings(ui::App& app, const Services& services) {
    if (base::Status opened =
            open_privacy_pane(app, services, privacy_pane_address(Permission::camera));
        !opened) {
        core::log_app(services.core.get(),
                      "the camera settings could not be opened: " + opened.error());
        show_message_dialog(app, services, camera_access_title, camera_access_advice);
    }
}

void show_message_dialog(ui::App& app, const Services& services, std::string title,
                         std::string text) {
    show_dialog(app, services, ui::MessageKind::info, std::move(title), std::move(text));
}

void show_dialog(ui::App& app, const Services& services, ui::MessageKind kind, std::string title,
                 std::string text) {
    ui::MessageDialog dialog;
    dialog.kind = kind;
    dialog.title = std::move(title);
    dialog.text = std::move(text);
    // Copied before the move below takes the dialog's strings away, since the failure line still
    // needs the title.
    const std::string shown_title = dialog.title;
    if (base::Status shown = app.show_message(std::move(dialog)); !shown) {
        core::log_app(services.core.get(),
                      "the message \"" + shown_title + "\" could not be shown: " + shown.error());
    }
}

} // namespace kiv::shell
