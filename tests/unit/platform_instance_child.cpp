// A helper program for the single-instance tests.
//
//   platform_instance_child second <folder> [args...]
//     launches as a second copy: hands over to the running app and ends
//     with 0; exits 3 if it found no running app.
//   platform_instance_child restart <folder> <marker>
//     appends "run <pid>" to <marker>; on its first run it asks for a
//     restart and starts itself again in place; on the second it checks
//     that it can hold the single-instance lock, appends "primary" and ends.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/app.h"
#include "platform/headless/headless_backend.h"

using namespace kiv::platform;

namespace {

int count_lines(const std::string& path) {
    std::ifstream in(path);
    return static_cast<int>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

void append(const std::string& path, const std::string& line) {
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

ui::AppBuilder builder_for(const std::string& folder, bool exit_after_handover) {
    ui::AppBuilder builder;
    builder.identity(ui::AppIdentity{"com.kiv.test", "kiv", "0.0.1"});
    ui::SingleInstanceOptions options;
    options.folder = folder;
    options.exit_after_handover = exit_after_handover;
    builder.single_instance([](ui::App&, std::vector<std::string>, std::string) {}, options);
    return builder;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::string mode = argv[1];
    const std::string folder = argv[2];
    if (mode == "second") {
        auto app = builder_for(folder, true).build(std::make_unique<headless::HeadlessBackend>());
        return app ? 3 : 4;
    }
    if (mode == "restart" && argc == 4) {
        const std::string marker = argv[3];
        append(marker, "run " + std::to_string(::getpid()));
        if (count_lines(marker) == 1) {
            auto builder = builder_for(folder, false);
            builder.setup([](ui::App& app) { return app.restart(); });
            auto app = builder.build(std::make_unique<headless::HeadlessBackend>());
            if (!app) {
                append(marker, "first run failed: " + app.error());
                return 5;
            }
            int code = (*app)->run();
            (*app)->exit_process(code);
        }
        auto app = builder_for(folder, false).build(std::make_unique<headless::HeadlessBackend>());
        append(marker, app ? "primary" : "not primary: " + app.error());
        return app ? 0 : 4;
    }
    return 2;
}
