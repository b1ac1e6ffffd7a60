/*
 * Manages the desktop entry file that starts the app at login. The file itself is the only record:
 * status() reads it afresh on each call, register_item() writes it and unregister_item() deletes
 * it, so changes made by the user or the desktop are seen. On the way to the file, a command
 * passes through quote_argument() per argument, then escape_string_value() over the joined line,
 * then autostart_entry(), which adds the fixed lines. An empty autostart folder means no home was
 * found, and each operation tests for it before it touches a path.
 */
#include "platform/linux/login_items.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <gio/gio.h>
#include <memory>

#include "base/utf8.h"
#include "platform/linux/system_opener.h"
#include "platform/posix/files.h"

namespace kiv::platform::linux {

namespace {

namespace posix = platform::posix;

// HOME comes first, so a user's override counts; the password database is asked only when it is
// unset or empty. Returns an empty path when neither gives a folder.
fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        // pw_dir points into buf, so it has to be turned into a path before this function returns.
        return found->pw_dir;
    }
    return {};
}

// The characters that make the Desktop Entry rules quote an argument.
bool is_reserved(char c) {
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '"':
    case '\'':
    case '\\':
    case '>':
    case '<':
    case '~':
    case '|':
    case '&':
    case ';':
    case '$':
    case '*':
    case '?':
    case '#':
    case '(':
    case ')':
    case '`':
        return true;
    default:
        return false;
    }
}

// An empty argument is quoted too, since it would otherwise vanish from the line. Inside the
// quotes, the double quote, backtick, dollar sign and backslash get a backslash in front, so $HOME
// becomes "\$HOME". The percent sign is doubled with or without quotes: 50% becomes 50%%.
std::string quote_argument(const std::string& arg) {
    bool needs_quotes = arg.empty();
    for (char c : arg) {
        needs_quotes = needs_quotes || is_reserved(c);
    }
    std::string out;
    if (needs_quotes) {
        out.push_back('"');
    }
    for (char c : arg) {
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out.push_back('\\');
        }
        // Field codes start with "%": a literal one is written twice.
        if (c == '%') {
            out.push_back('%');
        }
        out.push_back(c);
    }
    if (needs_quotes) {
        out.push_back('"');
    }
    return out;
}

// The string-value escapes, applied after the quoting.
std::string escape_string_value(const std::string& value) {
    // A backslash that came from the quoting is doubled here again, because a reader undoes this
    // layer first and the quoting second. An argument a\b is "a\\b" after quoting and stands in
    // the file as "a\\\\b".
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\r':
            out.append("\\r");
            break;
        case ' ':
            // A leading blank would be dropped by readers.
            out.append(i == 0 ? "\\s" : " ");
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// Deleter for unique_ptr, so that each return in status() frees the key file.
struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

// An entry can be turned off in two ways: Hidden set to true, or X-GNOME-Autostart-enabled set to
// false. GLib reports a missing or unreadable boolean as an error, and either key then counts as
// not switching the entry off.
bool switched_off(GKeyFile* entry) {
    constexpr const char* group = "Desktop Entry";
    GError* error = nullptr;
    const gboolean hidden = g_key_file_get_boolean(entry, group, "Hidden", &error);
    if (error != nullptr) {
        g_error_free(error);
        // GLib expects the error pointer to be null on entry, so it is reset before the second
        // lookup uses it.
        error = nullptr;
    } else if (hidden) {
        return true;
    }
    const gboolean enabled =
        g_key_file_get_boolean(entry, group, "X-GNOME-Autostart-enabled", &error);
    if (error != nullptr) {
        g_error_free(error);
        return false;
    }
    return !enabled;
}

} // namespace

fs::path default_autostart_dir() {
    // A relative XDG_CONFIG_HOME is passed over, as it would make the folder depend on the working
    // directory.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        return fs::path(config) / "autostart";
    }
    fs::path home = home_folder();
    if (home.empty()) {
        return {};
    }
    return home / ".config" / "autostart";
}

base::Result<std::string> desktop_exec_value(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return base::fail("there is no command to start at login");
    }
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // A NUL is valid UTF-8, so it needs its own test. The message uses the lossy form because
        // the argument may not be printable as it is.
        if (!base::is_valid_utf8(arg) || arg.find('\0') != std::string::npos) {
            return base::fail("the app's path cannot be written in an autostart entry (" +
                              base::utf8_lossy(arg) + ")");
        }
        // Only the program is held to this; a later argument such as --mode=quiet may contain the
        // sign.
        if (i == 0 && arg.find('=') != std::string::npos) {
            // Desktop entries do not allow "=" in the program's path.
            return base::fail("the app's path cannot be written in an autostart entry, it holds "
                              "\"=\" (" +
                              arg + ")");
        }
        if (i > 0) {
            line.push_back(' ');
        }
        // Arguments are quoted one by one before joining, so the separating spaces stay outside
        // the quotes: /opt/my app/kiv and --level=50% give "/opt/my app/kiv" --level=50%%.
        line.append(quote_argument(arg));
    }
    return escape_string_value(line);
}

base::Result<std::string> autostart_entry(const std::vector<std::string>& argv) {
    KIV_TRY_LET(exec, desktop_exec_value(argv));
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=kiv\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::int64_t LoginItems::status() {
    if (config_.autostart_dir.empty()) {
        return login_item_status::not_found;
    }
    posix::FileRead read = posix::read_file(entry_path());
    // A missing file is the normal state before registering. Other read failures are kept apart
    // from it, because there an entry may exist whose content is unknown.
    if (read.outcome == posix::ReadOutcome::missing) {
        return login_item_status::not_registered;
    }
    if (read.outcome != posix::ReadOutcome::ok) {
        return login_item_status::not_found;
    }
    std::unique_ptr<GKeyFile, KeyFileFree> entry(g_key_file_new());
    GError* error = nullptr;
    // Text that parses but lacks the group is refused as well. In that case GLib has set no error,
    // hence the null test before freeing.
    if (!g_key_file_load_from_data(entry.get(), read.bytes.data(), read.bytes.size(),
                                   G_KEY_FILE_NONE, &error) ||
        !g_key_file_has_group(entry.get(), "Desktop Entry")) {
        if (error != nullptr) {
            g_error_free(error);
        }
        return login_item_status::not_found;
    }
    return switched_off(entry.get()) ? login_item_status::not_registered
                                     : login_item_status::enabled;
}

base::Status LoginItems::register_item() {
    if (config_.autostart_dir.empty()) {
        return base::fail("the autostart folder is unknown: no home folder is set");
    }
    std::vector<std::string> command = config_.command;
    // Works on a copy, so the path found here is not stored in config_ and is looked up anew at
    // each registration.
    if (command.empty()) {
        std::error_code ec;
        fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (ec) {
            return base::fail(posix::os_error(ec.value()));
        }
        command.push_back(self.string());
    }
    // The entry is built in full before anything is written, so a command that cannot be expressed
    // leaves an existing file untouched. The new text has no Hidden key and sets the enabled key
    // to true, so registering also turns a switched-off entry back on.
    KIV_TRY_LET(entry, autostart_entry(command));
    return posix::write_file_atomically(entry_path(), *entry, 0644);
}

base::Status LoginItems::unregister_item() {
    // With no folder, entry_path() would be a bare file name and unlink would act in the working
    // directory. Nothing can have been registered there, so this counts as success.
    if (config_.autostart_dir.empty()) {
        return {};
    }
    // A file that is already gone is no failure, so unregistering twice succeeds both times.
    if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT) {
        return base::fail(posix::os_error(errno));
    }
    return {};
}

base::Status LoginItems::open_system_settings() {
    if (config_.autostart_dir.empty()) {
        return base::fail("the autostart folder is unknown: no home folder is set");
    }
    // The folder may not exist before the first registration, and the file manager needs something
    // to open.
    if (base::Status made = posix::create_dirs(config_.autostart_dir); !made) {
        return made;
    }
    return open_path_with_default_app(config_.autostart_dir);
}

} // namespace kiv::platform::linux
