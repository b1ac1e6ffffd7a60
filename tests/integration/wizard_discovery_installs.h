#pragma once

// Installations of the assistant for the wizard's discovery, built in a
// temporary folder: interpreters that are small shell scripts noting every
// run (and the working folder and KIV_HOME it had) before they run a copy
// of the fake assistant, fail, or hang; uv stand-ins that answer
// "tool dir"; and the process environment the app's own discovery reads.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace kiv::wizard_test {

namespace fs = std::filesystem;

enum class Probe { answers, fails, hangs };

inline fs::path put_script(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    test::write_text(path, text);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Single quotes for the shell.
inline std::string sh_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

class Installs {
public:
    Installs() {
        fs::create_directories(package_);
        fs::copy(fs::path(KIV_FAKES_DIR) / "kiv_core", package_ / "kiv_core",
                 fs::copy_options::recursive);
        std::error_code ec;
        fs::remove_all(package_ / "kiv_core" / "__pycache__", ec);
    }

    const fs::path& root() const { return dir_.path(); }
    const fs::path& runs_log() const { return runs_; }

    // An interpreter at `path`. Each run appends "<path>|<cwd>|<KIV_HOME>|<PATH>"
    // to the runs log first.
    fs::path python(const fs::path& path, Probe how) const {
        std::string script = "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$0\" \"$(pwd)\" \"$KIV_HOME\" "
                             "\"$PATH\" >> " +
                             sh_quote(runs_.string()) + "\n";
        switch (how) {
        case Probe::answers:
            script += "PYTHONPATH=" + sh_quote(package_.string()) +
                      " PYTHONDONTWRITEBYTECODE=1 exec " + sh_quote(test::test_python().string()) +
                      " \"$@\"\n";
            break;
        case Probe::fails:
            script += "echo 'Traceback (most recent call last):' >&2\n"
                      "echo \"ModuleNotFoundError: No module named 'kiv_core'\" >&2\nexit 1\n";
            break;
        case Probe::hangs:
            script += "exec /bin/sleep 60\n";
            break;
        }
        return put_script(path, script);
    }

    // A uv that answers "tool dir" with `answer` and exits with `code`.
    fs::path uv(const fs::path& path, const std::string& answer, int code = 0) const {
        return put_script(path, "#!/bin/sh\n[ \"$1 $2\" = 'tool dir' ] || exit 9\nprintf '%s' " +
                                    sh_quote(answer) + "\nexit " + std::to_string(code) + "\n");
    }

    // The interpreters that ran, in order.
    std::vector<fs::path> ran() const { return field(0); }
    std::vector<std::string> cwds() const { return texts(1); }
    std::vector<std::string> kiv_homes() const { return texts(2); }
    std::vector<std::string> paths() const { return texts(3); }

private:
    std::vector<std::string> texts(std::size_t index) const {
        std::vector<std::string> out;
        std::ifstream in(runs_);
        std::string line;
        while (std::getline(in, line)) {
            std::size_t start = 0;
            for (std::size_t i = 0; i < index; ++i) {
                start = line.find('|', start) + 1;
            }
            const std::size_t end = line.find('|', start);
            out.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        }
        return out;
    }
    std::vector<fs::path> field(std::size_t index) const {
        std::vector<fs::path> out;
        for (const std::string& t : texts(index)) {
            out.emplace_back(t);
        }
        return out;
    }

    test::TempDir dir_;
    fs::path package_ = dir_ / "package";
    fs::path runs_ = dir_ / "runs.log";
};

// The variables the app's discovery and steps read from the process
// environment: HOME set to `home`, the others cleared. Set before the app
// starts, while no other thread reads the environment.
inline void use_process_env(const fs::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"KIV_HOME", "KIV_INSTALL_VERSION", "UV_INSTALL_DIR", "UV_TOOL_DIR",
                             "UV_TOOL_BIN_DIR", "XDG_BIN_HOME", "XDG_DATA_HOME", "KIV_DATA_DIR"}) {
        ::unsetenv(name);
    }
}

} // namespace kiv::wizard_test
