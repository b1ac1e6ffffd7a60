/*
 * Gives a test its own fake assistant: temporary checkout, home and data folders and a free
 * loopback port. The constructor copies the fake kiv_core into the checkout, and hub_settings and
 * hub_env describe the same folders and port in two forms. Hubs started here are kept in started_,
 * while other processes are found through the checkout's kiv_fake.pids. The destructor ends both
 * kinds through kill_leftovers.
 */
#include "support/fake_hub.h"

#include <unistd.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>

#include "base/text.h"
#include "platform/posix/unique_fd.h"

namespace kiv::test {

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The socket
// closes on return, so a hub can bind the port, but nothing reserves it until then.
std::uint16_t free_port() {
    platform::posix::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("no free port");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

fs::path test_python() {
    if (fs::exists("/usr/bin/python3")) {
        return "/usr/bin/python3";
    }
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            const fs::path candidate = fs::path(dir) / "python3";
            // An empty PATH entry would mean the current folder and is passed over.
            if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
    }
    return "/usr/bin/python3";
}

std::vector<std::string> app_log_texts(const fs::path& log) {
    std::vector<std::string> texts;
    std::ifstream in(log);
    std::string line;
    // "YYYY-MM-DD HH:MM:SS " comes first.
    while (std::getline(in, line)) {
        // The stamp takes 10 + 1 + 8 + 1 = 20 characters. A line no longer than that is kept
        // whole.
        texts.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return texts;
}

FakeAssistant::FakeAssistant()
    : checkout_(dir_ / "checkout"), home_(dir_ / "home"), data_dir_(dir_ / "data"),
      python_(test_python()), port_(free_port()) {
    fs::create_directories(checkout_);
    fs::create_directories(home_);
    fs::create_directories(data_dir_);
    fs::copy(fs::path(KIV_FAKES_DIR) / "kiv_core", checkout_ / "kiv_core",
             fs::copy_options::recursive);
    std::error_code ec;
    // Compiled files copied from the source tree are dropped; ec lets this pass when there are
    // none.
    fs::remove_all(checkout_ / "kiv_core" / "__pycache__", ec);
}

FakeAssistant::~FakeAssistant() {
    kill_leftovers();
}

void FakeAssistant::write_config(const nlohmann::json& config) const {
    write_text(checkout_ / "kiv_fake.json", config.dump(2));
}

core::HubSettings FakeAssistant::hub_settings() const {
    core::HubSettings s;
    s.python = python_;
    s.kiv_home = checkout_;
    s.data_dir = data_dir_;
    s.port = port_;
    return s;
}

std::map<std::string, std::string> FakeAssistant::hub_env() const {
    return {
        {"HOME", home_.string()},
        {"KIV_HOME", checkout_.string()},
        {"KIV_ROLE", "hub"},
        {"KIV_DATA_DIR", data_dir_.string()},
        {"KIV_HUB_PORT", std::to_string(port_)},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
    };
}

std::shared_ptr<platform::posix::Child> FakeAssistant::start_hub_elsewhere() {
    platform::posix::SpawnOptions o;
    o.program = python_;
    o.args = {"-m", "kiv_core", "hub", "run"};
    o.cwd = checkout_;
    o.env = hub_env();
    o.new_process_group = true;
    auto child = platform::posix::spawn(o);
    if (!child) {
        throw std::runtime_error("the fake hub could not start: " + child.error());
    }
    // The child is shared with the caller, so kill_leftovers can still end and reap it after the
    // test has let go of it.
    started_.push_back(std::shared_ptr<platform::posix::Child>(std::move(*child)));
    return started_.back();
}

std::vector<nlohmann::json> FakeAssistant::guard_requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(hub_dir() / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        if (!base::is_blank(line)) {
            out.push_back(nlohmann::json::parse(line));
        }
    }
    return out;
}

void FakeAssistant::kill_leftovers() {
    std::ifstream in(checkout_ / "kiv_fake.pids");
    std::string line;
    std::error_code ec;
    // The cwd link in /proc shows a resolved path, so the checkout must be resolved too before
    // they are compared.
    const fs::path here = fs::canonical(checkout_, ec);
    while (std::getline(in, line)) {
        const pid_t pid = static_cast<pid_t>(std::atol(line.c_str()));
        // A line that is not a number gives 0, and kill treats 0 and negative values as whole
        // groups of processes.
        if (pid <= 1) {
            continue;
        }
        // Only a process still working in this checkout is ours: the pid
        // may have been reused since.
        const fs::path cwd = fs::read_symlink("/proc/" + line + "/cwd", ec);
        if (!ec && cwd == here) {
            ::kill(pid, SIGKILL);
        }
    }
    // The test's own children are also waited for, which reaps them. Clearing the list lets the
    // destructor run this again after an explicit call.
    for (auto& child : started_) {
        (void)child->kill(SIGKILL);
        (void)child->wait();
    }
    started_.clear();
}

} // namespace kiv::test
