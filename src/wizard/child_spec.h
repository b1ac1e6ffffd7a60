#pragma once

// How the wizard describes a child before it runs: program, arguments,
// working folder, input, time limit, grace and its complete environment. The
// wizard's children never inherit the app's environment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/hub_records.h"
#include "wizard/context.h"

namespace kiv::wizard {

namespace fs = std::filesystem;

struct StepSpec {
    fs::path program;
    std::vector<std::string> args;
    fs::path cwd;
    // Absent: standard input is the null device. Present (even empty): a
    // pipe that carries these bytes and then closes.
    std::optional<std::string> input;
    std::chrono::nanoseconds limit{0};
    std::chrono::nanoseconds grace{std::chrono::seconds(3)};
    std::map<std::string, std::string> env;
};

// The interpreter and folder of the installation a step runs.
struct InstallPaths {
    fs::path python;
    fs::path home;
};

// The assistant's module with the language flag and the given arguments, in
// the installation's folder (the home folder when that is no directory).
StepSpec core_module_spec(const ChildEnvParams& params, const InstallPaths& install, bool turkish,
                          std::vector<std::string> args, std::optional<std::string> input,
                          std::uint64_t limit_seconds);

// Any other program, in the home folder, 1800 s.
StepSpec program_spec(const ChildEnvParams& params, const fs::path& program,
                      std::vector<std::string> args);

// "/bin/sh <script>", in the home folder, 600 s.
StepSpec shell_spec(const ChildEnvParams& params, const fs::path& script);

// The child's whole environment; `kiv_home` only for children that run the
// assistant.
std::map<std::string, std::string> clean_child_env(const ChildEnvParams& params,
                                                   const std::optional<fs::path>& kiv_home);

// The same child for a captured run: program, args, cwd and env.
core::CommandSpec captured_spec(const StepSpec& spec);

} // namespace kiv::wizard
