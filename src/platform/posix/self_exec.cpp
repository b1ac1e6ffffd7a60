/*
 * Lets the process replace itself with a new run of its own program. capture_self_image records
 * the path and arguments, and exec_self later runs them, checking at that moment whether the path
 * can still be executed.
 */
#include "platform/posix/self_exec.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "platform/posix/files.h"

namespace kiv::platform::posix {

namespace {

constexpr std::string_view deleted_suffix = " (deleted)";

} // namespace

base::Result<SelfImage> capture_self_image() {
    SelfImage image;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return base::fail("the app's executable could not be found: " + ec.message());
    }
    std::string text = exe.native();
    // The file was replaced or removed since this process started: only the
    // inode behind /proc/self/exe can run it again.
    if (text.size() > deleted_suffix.size() &&
        text.compare(text.size() - deleted_suffix.size(), deleted_suffix.size(), deleted_suffix) ==
            0) {
        // Linux adds the suffix to the link's text, so "/opt/app (deleted)" names no file that
        // could be run.
        exe = "/proc/self/exe";
    }
    image.executable = exe;

    FileRead cmdline = read_file("/proc/self/cmdline");
    if (cmdline.outcome != ReadOutcome::ok) {
        return base::fail("the app's arguments could not be read: " + cmdline.error);
    }
    // Each argument ends in a NUL, so "a", NUL, NUL, "b", NUL gives "a", an empty argument and
    // "b". Text without a final NUL is kept too.
    std::string arg;
    for (char c : cmdline.bytes) {
        if (c == '\0') {
            image.argv.push_back(std::move(arg));
            arg.clear();
        } else {
            arg.push_back(c);
        }
    }
    if (!arg.empty()) {
        image.argv.push_back(std::move(arg));
    }
    if (image.argv.empty()) {
        image.argv.push_back(image.executable.string());
    }
    return image;
}

fs::path restart_executable(const SelfImage& image) {
    if (::access(image.executable.c_str(), X_OK) == 0) {
        return image.executable;
    }
    return "/proc/self/exe";
}

base::Error exec_self(const SelfImage& image) {
    // The pointers borrow the strings in image, which must stay unchanged until execv.
    std::vector<char*> argv;
    argv.reserve(image.argv.size() + 1);
    for (const std::string& a : image.argv) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    // Buffered output would be lost with the old program's memory.
    std::fflush(nullptr);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);

    fs::path exe = restart_executable(image);
    ::execv(exe.c_str(), argv.data());
    return base::fail("the app could not start again (" + exe.string() + "): " + os_error(errno));
}

} // namespace kiv::platform::posix
