// kiv-app: the desktop companion of the kiv assistant. The entry point
// chooses the desktop backend and the Linux services and hands the process
// to the start-up, which never returns.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/startup.h"
#include "context/app_context.h"
#include "context/assets.h"
#include "context/embedded_assets.h"
#include "context/security_policy.h"
#include "platform/linux/login_items.h"
#include "platform/linux/privacy.h"
#include "platform/linux/system_power.h"
#include "platform/linux/system_probe.h"
#include "platform/posix/process_setup.h"

#if KIV_DESKTOP_BACKEND
#include "platform/gtk/gtk_backend.h"
#endif

namespace {

namespace ui = kiv::platform::ui;

// The updater is left unset here because it depends on the application context, which does not
// exist yet; make_app_builder fills it in before the options reach the setup handler.
kiv::shell::SetupOptions linux_setup() {
    kiv::shell::SetupOptions setup;
    setup.power = std::make_shared<kiv::platform::linux::SystemPower>();
    setup.probe = std::make_shared<kiv::platform::linux::SystemProbe>();
    setup.login_items = std::make_shared<kiv::platform::linux::LoginItems>();
    setup.privacy = std::make_shared<kiv::platform::linux::Privacy>();
    return setup;
}

// Called by run once the context is built and any running copy has had its chance to take over. A
// failure is returned, not printed, so that run can report it and exit with status 1.
kiv::base::Result<std::unique_ptr<ui::Backend>>
desktop_backend(const kiv::context::AppContext& context) {
#if KIV_DESKTOP_BACKEND
    namespace gtk = kiv::platform::gtk;
    gtk::GtkBackend::Options options;
    options.application_name = std::string(context.product_name);
    options.program_name = std::string(kiv::context::package_name);
    // Pages get their own policy, which allows exactly the app's scripts;
    // the other files need none.
    options.content = [assets =
                           context.assets](std::string_view path) -> std::optional<gtk::Content> {
        // The lambda holds its own copy of context.assets, not a reference to the context, since
        // it is called after this function has returned. An unknown path gives nullopt.
        std::optional<kiv::context::Asset> asset = kiv::context::find_asset(*assets, path);
        if (!asset) {
            return std::nullopt;
        }
        gtk::Content content;
        content.bytes = std::move(asset->bytes);
        content.content_type = std::string(asset->content_type);
        // The path's ending decides, not the content type: index.html gets a policy computed for
        // that path, while app.js leaves the field at its default.
        if (path.ends_with(".html")) {
            content.content_security_policy = kiv::context::page_security_policy(*assets, path);
        }
        return content;
    };
    KIV_TRY_LET(backend, gtk::GtkBackend::create(std::move(options)));
    return std::unique_ptr<ui::Backend>(std::move(*backend));
#else
    (void)context;
    return kiv::base::fail(
        "this build has no desktop backend (it was configured with KIV_GTK=OFF)");
#endif
}

} // namespace

int main() {
    // Process-wide set-up comes first, before run starts the thread that builds the context.
    kiv::platform::posix::init_process();
    kiv::app::StartOptions options;
    options.assets = &kiv::context::embedded_assets();
    // Passed as a function, not as a finished backend, because it needs the context and must not
    // run until the check for a running copy is over.
    options.make_backend = desktop_backend;
    options.setup = linux_setup();
    kiv::app::run(std::move(options));
}
