// Each window's page calls only commands its window is granted: a page that
// calls one more is refused at run time.
//
// What is scanned: every non-test .ts/.tsx file in the view's folders under
// web/src/ (the chat window's page is chat/ and terminal/) and the files they
// import (relative imports, static or lazy, followed transitively), except
// files in another view's folders: the wizard embeds the chat's terminal
// component with a PTY of its own, so the chat's default commands are not
// the wizard's. A call counts when its first argument is the name of a
// command of the table (invoke('x', ...), runStream('x', ...)). In the
// view's own folders every such call counts; in a shared file (format.ts,
// ipc/...) a call counts only when the name it is defined under (the key of
// `name: (...) => invoke('x')` or the enclosing `function name(`) is named
// again somewhere the view reaches, so a shared list of commands does not
// count whole for every view that imports it.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/dispatcher.h"

namespace kiv::commands_test {
namespace {

namespace fs = std::filesystem;

const fs::path web_src = fs::path(KIV_SOURCE_DIR) / "web" / "src";

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_source(const fs::path& path) {
    const std::string name = path.filename().string();
    return (path.extension() == ".ts" || path.extension() == ".tsx") &&
           name.find(".test.") == std::string::npos;
}

std::optional<fs::path> resolve_import(const fs::path& from, const std::string& spec) {
    const fs::path base = (from.parent_path() / spec).lexically_normal();
    for (const char* suffix : {".ts", ".tsx", "/index.ts", "/index.tsx"}) {
        fs::path candidate = base.string() + suffix;
        if (fs::is_regular_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The view's own files and every file they reach through relative imports.
struct View {
    context::Windows window;
    std::vector<std::string> folders;
};

const std::vector<View> views = {
    {context::panel_window, {"panel"}},
    {context::settings_window, {"settings"}},
    {context::chat_windows, {"chat", "terminal"}},
    {context::wizard_window, {"wizard"}},
};

bool in_folders(const fs::path& file, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        if (file.string().starts_with((web_src / folder).lexically_normal().string() + "/")) {
            return true;
        }
    }
    return false;
}

bool in_other_view(const fs::path& file, const View& view) {
    for (const View& other : views) {
        if (other.window != view.window && in_folders(file, other.folders)) {
            return true;
        }
    }
    return false;
}

std::set<fs::path> reachable_files(const View& view) {
    std::vector<fs::path> pending;
    for (const std::string& folder : view.folders) {
        for (const auto& entry : fs::recursive_directory_iterator(web_src / folder)) {
            if (entry.is_regular_file() && is_source(entry.path())) {
                pending.push_back(entry.path().lexically_normal());
            }
        }
    }
    static const std::regex import_re(R"((?:from|import)\s*\(?\s*'(\.[^']*)')");
    std::set<fs::path> seen;
    while (!pending.empty()) {
        fs::path file = pending.back();
        pending.pop_back();
        if (!seen.insert(file).second) {
            continue;
        }
        const std::string text = read_text(file);
        for (std::sregex_iterator it(text.begin(), text.end(), import_re), end; it != end; ++it) {
            auto target = resolve_import(file, (*it)[1]);
            if (target && is_source(*target) && !in_other_view(*target, view)) {
                pending.push_back(*target);
            }
        }
    }
    return seen;
}

struct CallSite {
    std::string command;
    std::string defined_as; // the key or function it is under; may be empty
};

// Calls whose first argument is a string literal, with what each is defined
// under.
std::vector<CallSite> call_sites(const std::string& text) {
    static const std::regex call_re(R"(\b\w+\s*(?:<[^()]*>)?\(\s*'([^']+)')");
    static const std::regex key_re(R"((\w+)\s*:\s*(?:async\s*)?\()");
    static const std::regex function_re(R"(function\s+(\w+))");
    std::vector<CallSite> sites;
    std::string enclosing_function;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, function_re)) {
            enclosing_function = match[1];
        }
        for (std::sregex_iterator it(line.begin(), line.end(), call_re), end; it != end; ++it) {
            std::smatch key;
            const std::string defined_as =
                std::regex_search(line, key, key_re) ? std::string(key[1]) : enclosing_function;
            sites.push_back(CallSite{(*it)[1], defined_as});
        }
    }
    return sites;
}

// Whether a reached file names `word`, besides where it is defined.
bool mentions(const std::set<fs::path>& files, const fs::path& defining, const std::string& word) {
    const std::regex word_re("\\b" + word + "\\b");
    for (const fs::path& file : files) {
        const std::string text = read_text(file);
        const auto count = std::distance(std::sregex_iterator(text.begin(), text.end(), word_re),
                                         std::sregex_iterator());
        if (count > (file == defining ? 1 : 0)) {
            return true;
        }
    }
    return false;
}

// The commands of the table the view's pages call.
std::set<std::string> commands_called(const View& view) {
    const std::set<fs::path> files = reachable_files(view);
    std::set<std::string> called;
    for (const fs::path& file : files) {
        const bool own_file = in_folders(file, view.folders);
        for (const CallSite& site : call_sites(read_text(file))) {
            if (commands::granted_windows(site.command) == 0) {
                continue; // some other text, not a command of the table
            }
            if (own_file || (!site.defined_as.empty() && mentions(files, file, site.defined_as))) {
                called.insert(site.command);
            }
        }
    }
    return called;
}

TEST(ViewCommands, EachViewCallsOnlyCommandsItsWindowIsGranted) {
    std::set<std::string> called_anywhere;
    for (const View& view : views) {
        const std::set<std::string> called = commands_called(view);
        EXPECT_FALSE(called.empty()) << view.folders[0];
        for (const std::string& command : called) {
            EXPECT_NE(commands::granted_windows(command) & view.window, 0u)
                << "web/src/" << view.folders[0] << " calls " << command
                << ", which its window is not granted";
            called_anywhere.insert(command);
        }
    }
    // The scan finds the calls: every command of the table is called by some
    // view.
    for (const commands::Command& command : commands::command_table()) {
        EXPECT_TRUE(called_anywhere.count(std::string(command.name))) << command.name;
    }
    for (const commands::FrameworkCommand& command : commands::framework_commands()) {
        EXPECT_TRUE(called_anywhere.count(std::string(command.name))) << command.name;
    }
}

} // namespace
} // namespace kiv::commands_test
