#pragma once

// Made-up worlds for the wizard's search: an environment given as a map, and
// files (interpreters, launchers, receipts) built in a temporary folder.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "wizard/context.h"

namespace kiv::wizard_test {

namespace fs = std::filesystem;

class MapEnv final : public wizard::EnvSource {
public:
    MapEnv() = default;
    explicit MapEnv(std::map<std::string, std::string> vars) : vars(std::move(vars)) {}

    std::optional<std::string> var(std::string_view name) const override {
        auto found = vars.find(std::string(name));
        if (found == vars.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    std::map<std::string, std::string> vars;
};

// Writes a file (and its folders) with the given mode.
inline fs::path put_file(const fs::path& path, std::string_view text, mode_t mode = 0755) {
    fs::create_directories(path.parent_path());
    test::write_text(path, text);
    ::chmod(path.c_str(), mode);
    return path;
}

} // namespace kiv::wizard_test
