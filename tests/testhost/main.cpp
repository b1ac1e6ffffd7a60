// kiv-testhost: the whole app, with its real start-up, setup step, worker
// threads, dispatcher, grants and content security policy, on the headless
// backend instead of the desktop one, driven over standard input and output
// (README.md beside this file). For tests only; never installed.
//
//   kiv-testhost [--instance-dir <folder>] [--watch-pages]
//
// --instance-dir  the folder of the single-instance lock and socket (default:
//                 the app's own, under $XDG_RUNTIME_DIR); a second host with
//                 the same folder hands over to the first and exits 0.
// --watch-pages   print every message a page receives as
//                 "page <label> <wire message>".

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "app/startup.h"
#include "context/embedded_assets.h"
#include "control.h"
#include "output.h"
#include "platform/headless/headless_backend.h"
#include "platform/ipc_wire.h"
#include "platform/linux/login_items.h"
#include "platform/linux/privacy.h"
#include "platform/linux/system_power.h"
#include "platform/linux/system_probe.h"
#include "platform/posix/process_setup.h"
#include "platform/posix/threads.h"

namespace {

namespace ui = kiv::platform::ui;
using kiv::platform::headless::HeadlessBackend;

[[noreturn]] void usage(const char* problem) {
    std::fprintf(
        stderr, "kiv-testhost: %s\nusage: kiv-testhost [--instance-dir <folder>] [--watch-pages]\n",
        problem);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    kiv::platform::posix::init_process();

    std::optional<std::filesystem::path> instance_dir;
    bool watch_pages = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--instance-dir") == 0 && i + 1 < argc) {
            instance_dir = argv[++i];
        } else if (std::strcmp(argv[i], "--watch-pages") == 0) {
            watch_pages = true;
        } else {
            usage("unknown argument");
        }
    }

    // Both live until the process ends, which it does without unwinding.
    auto* out = new kiv::testhost::Output();
    HeadlessBackend* backend = nullptr;
    const kiv::context::AssetTable& assets = kiv::context::embedded_assets();

    kiv::app::StartOptions options;
    options.assets = &assets;
    options.make_backend =
        [&backend, out, watch_pages](
            const kiv::context::AppContext&) -> kiv::base::Result<std::unique_ptr<ui::Backend>> {
        auto made = std::make_unique<HeadlessBackend>();
        backend = made.get();
        if (watch_pages) {
            made->set_page_sink([out](const std::string& label, const ui::PageMessage& message) {
                out->line("page " + label + " " + ui::wire::encode(message));
            });
        }
        return std::unique_ptr<ui::Backend>(std::move(made));
    };
    options.setup.power = std::make_shared<kiv::platform::linux::SystemPower>();
    options.setup.probe = std::make_shared<kiv::platform::linux::SystemProbe>();
    options.setup.login_items = std::make_shared<kiv::platform::linux::LoginItems>();
    options.setup.privacy = std::make_shared<kiv::platform::linux::Privacy>();
    options.single_instance.folder = instance_dir;
    options.on_built = [&backend, out,
                        &assets](const std::shared_ptr<ui::App>& app,
                                 const std::shared_ptr<const kiv::shell::Services>& services) {
        auto* control = new kiv::testhost::Control(*out, *backend, app, services, assets);
        kiv::base::Status started = kiv::platform::posix::spawn_named_thread(
            "testhost-control", [control] { control->run(); });
        if (!started) {
            std::fprintf(stderr, "kiv-testhost: the control thread could not start: %s\n",
                         started.error().c_str());
            std::exit(1);
        }
    };
    kiv::app::run(std::move(options));
}
