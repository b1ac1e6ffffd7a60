// Each window's page calls only commands its window is granted: a page that
// calls one more is refused at run time.
//
// Pages call commands only through the typed functions of web/src/ipc/
// commands.ts (a second test holds every other file to that), so what a
// view calls is what the non-test files in its folders (the chat window's
// page is chat/ and terminal/) import from there, plus the event plugin's
// commands where a file listens through ipc/events.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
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

// The command each function of ipc/commands.ts calls: the first text literal
// given to invoke under `export const name` or `export function name`.
std::map<std::string, std::string> command_functions() {
    static const std::regex export_re(R"(^export\s+(?:const|function)\s+(\w+))");
    static const std::regex invoke_re(R"(\binvoke\s*(?:<[^()]*>)?\(\s*'([^']+)')");
    std::map<std::string, std::string> functions;
    std::string current;
    std::istringstream lines(read_text(web_src / "ipc" / "commands.ts"));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, export_re)) {
            current = match[1];
        }
        if (!current.empty() && !functions.count(current) &&
            std::regex_search(line, match, invoke_re)) {
            functions[current] = match[1];
        }
    }
    return functions;
}

// The commands of the table the view's pages call: the functions its files
// import from ipc/commands, and the event plugin's commands for a file that
// listens through ipc/events.
std::set<std::string> commands_called(const View& view,
                                      const std::map<std::string, std::string>& functions) {
    static const std::regex import_re(R"(import\s*\{([^}]*)\}\s*from\s*'[./]*ipc/commands')");
    static const std::regex events_re(R"(from\s*'[./]*ipc/events')");
    std::set<std::string> called;
    for (const fs::path& file : reachable_files(view)) {
        if (!in_folders(file, view.folders)) {
            continue;
        }
        const std::string text = read_text(file);
        for (std::sregex_iterator it(text.begin(), text.end(), import_re), end; it != end; ++it) {
            std::istringstream names((*it)[1]);
            for (std::string name; std::getline(names, name, ',');) {
                name = std::regex_replace(name, std::regex(R"(^\s+|\s+$)"), "");
                if (name.empty() || name.starts_with("type ")) {
                    continue;
                }
                auto found = functions.find(name);
                EXPECT_NE(found, functions.end()) << file << " imports an unknown " << name;
                if (found != functions.end()) {
                    called.insert(found->second);
                }
            }
        }
        if (std::regex_search(text, events_re)) {
            called.insert(functions.at("eventListen"));
            called.insert(functions.at("eventUnlisten"));
        }
    }
    return called;
}

// Only ipc/transport.ts and ipc/commands.ts call invoke, so the imports above
// are every command a page can call.
TEST(ViewCommands, OnlyTheCommandsModuleInvokes) {
    static const std::regex invoke_re(R"(\binvoke\s*(?:<[^()]*>)?\()");
    for (const auto& entry : fs::recursive_directory_iterator(web_src)) {
        const fs::path file = entry.path().lexically_normal();
        if (!entry.is_regular_file() || !is_source(file) ||
            file == web_src / "ipc" / "transport.ts" || file == web_src / "ipc" / "commands.ts") {
            continue;
        }
        const std::string text = read_text(file);
        EXPECT_FALSE(std::regex_search(text, invoke_re)) << file << " calls invoke itself";
    }
}

TEST(ViewCommands, EachViewCallsOnlyCommandsItsWindowIsGranted) {
    const std::map<std::string, std::string> functions = command_functions();
    std::set<std::string> called_anywhere;
    for (const View& view : views) {
        const std::set<std::string> called = commands_called(view, functions);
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
