/*
 * Keeps variables in memory behind the EnvSource interface, in a map for lookups and a list for
 * their order, which set() updates together.
 */
#pragma once

// A made-up environment for the wizard's finders and child builders.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "wizard/context.h"

namespace kiv::wizard_test {

class MapEnv final : public wizard::EnvSource {
public:
    MapEnv() = default;
    explicit MapEnv(std::vector<std::pair<std::string, std::string>> vars) {
        for (auto& [name, value] : vars) {
            set(name, value);
        }
    }
    void set(const std::string& name, const std::string& value) {
        // Setting a name again changes its value but keeps its first place in the list.
        if (!values.contains(name)) {
            names.push_back(name);
        }
        values[name] = value;
    }
    std::optional<std::string> var(std::string_view name) const override {
        auto it = values.find(std::string(name));
        // A value that is not valid UTF-8 reads as unset, though its name stays listed.
        if (it == values.end() || !base::is_valid_utf8(it->second)) {
            return std::nullopt;
        }
        return it->second;
    }

    std::map<std::string, std::string> values;
    std::vector<std::string> names; // in the order they were set
};

} // namespace kiv::wizard_test
