// A helper program for the single-instance tests.
//
//   platform_instance_child second <folder> [args...]
//     launches as a second copy: hands over to the running app and ends
//     with 0; exits 3 if it found no running app.
//   platform_instance_child impatient <folder> <ms>
//     the same, waiting <ms> milliseconds for the running app's answer.
//   platform_instance_child primary <folder>
//     becomes the running app, without an event loop: writes "ready" and a
//     "launch" line per launch it gets to standard output, and ends when
//     its standard input does.
//   platform_instance_child crowded <folder>
//     the same, with every descriptor it may have in use once it has
//     written "full"; the first byte on standard input gives them back.
//   platform_instance_child restart <folder> <marker>
//     appends "run <pid>" to <marker>; on its first run it asks for a
//     restart and starts itself again in place; on the second it checks
//     that it can hold the single-instance lock, appends "primary" and ends.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "platform/app.h"
#include "platform/headless/headless_backend.h"
#include "platform/single_instance.h"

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

void say(const char* line) {
    (void)!::write(STDOUT_FILENO, line, std::char_traits<char>::length(line));
}

ui::AppBuilder builder_for(const std::string& folder, bool exit_after_handover,
                           std::chrono::milliseconds answer_timeout = std::chrono::seconds(5)) {
    ui::AppBuilder builder;
    builder.identity(ui::AppIdentity{"com.kiv.test", "kiv", "0.0.1"});
    ui::SingleInstanceOptions options;
    options.folder = folder;
    options.exit_after_handover = exit_after_handover;
    options.answer_timeout = answer_timeout;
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
    if (mode == "impatient" && argc == 4) {
        const std::chrono::milliseconds wait(std::stoi(argv[3]));
        auto app =
            builder_for(folder, true, wait).build(std::make_unique<headless::HeadlessBackend>());
        return app ? 3 : 4;
    }
    if (mode == "primary" || mode == "crowded") {
        auto claim = ui::SingleInstance::claim(
            folder, ui::this_launch(), [](ui::HandOver) { say("launch\n"); },
            std::chrono::seconds(5));
        if (claim.outcome != ui::SingleInstance::Outcome::primary) {
            return 4;
        }
        say("ready\n");
        char byte = 0;
        if (mode == "crowded") {
            // A small limit fills at once whatever the system allows.
            rlimit limit{};
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
                return 5;
            }
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                return 5;
            }
            std::vector<int> taken;
            taken.reserve(64);
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                taken.push_back(fd);
            }
            say("full\n");
            (void)!::read(STDIN_FILENO, &byte, 1);
            for (int fd : taken) {
                ::close(fd);
            }
        }
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        claim.instance->release();
        return 0;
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
