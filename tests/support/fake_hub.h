#pragma once

// A temporary world for the fake assistant (tests/fakes/kiv_core): a
// checkout folder holding a copy of the package, a home folder, the hub's
// data folder and a free loopback port. Every process the fake started in
// this checkout is killed when the object goes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/posix/spawn.h"
#include "support/temp_dir.h"

namespace kiv::test {

namespace fs = std::filesystem;

// A port on 127.0.0.1 that nobody listened on a moment ago.
std::uint16_t free_port();

// The Python interpreter the tests run the fake with.
fs::path test_python();

// The texts of an app log's lines, without their timestamps.
std::vector<std::string> app_log_texts(const fs::path& log);

class FakeAssistant {
public:
    FakeAssistant();
    ~FakeAssistant();
    FakeAssistant(const FakeAssistant&) = delete;
    FakeAssistant& operator=(const FakeAssistant&) = delete;

    const fs::path& root() const { return dir_.path(); }
    const fs::path& checkout() const { return checkout_; }
    const fs::path& home() const { return home_; }
    const fs::path& data_dir() const { return data_dir_; }
    fs::path hub_dir() const { return data_dir_ / "hub"; }
    fs::path lock() const { return hub_dir() / "hub.lock"; }
    fs::path token() const { return hub_dir() / "control.token"; }
    fs::path state_file() const { return hub_dir() / "state.json"; }
    std::uint16_t port() const { return port_; }
    const fs::path& python() const { return python_; }

    // Steers the fake: the config file's whole content.
    void write_config(const nlohmann::json& config) const;

    // Hub settings that run the fake here: interpreter, checkout, data
    // folder and port.
    core::HubSettings hub_settings() const;

    // The environment the app gives the hub with those settings, HOME
    // pointing at the temporary home.
    std::map<std::string, std::string> hub_env() const;

    // Starts "hub run" directly, as a hub the app did not start.
    std::shared_ptr<platform::posix::Child> start_hub_elsewhere();

    // The signed requests the fake received, oldest first.
    std::vector<nlohmann::json> guard_requests() const;

    // SIGKILL to every process of the fake still running in this checkout.
    void kill_leftovers();

private:
    TempDir dir_;
    fs::path checkout_;
    fs::path home_;
    fs::path data_dir_;
    fs::path python_;
    std::uint16_t port_ = 0;
    std::vector<std::shared_ptr<platform::posix::Child>> started_;
};

} // namespace kiv::test
