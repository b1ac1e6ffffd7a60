/*
 * Carries two settings files of earlier apps over into this app's own places, each one only while
 * its target does not exist yet. Each file goes the same way: read under a size cap, check as
 * UTF-8, parse, then write the parsed value to the new path. A failure at any step adds a message
 * and ends that file's takeover only, so the other file still gets its turn.
 */
#include "shell/takeover.h"

#include "base/utf8.h"
#include "core/runtime_state.h"
#include "core/settings.h"
#include "platform/posix/files.h"

namespace kiv::shell {

namespace fs = std::filesystem;
namespace posix = platform::posix;

namespace {

constexpr const char* menu_bar_app_id = "com.kiv.melnor";
constexpr const char* desktop_app_id = "com.kiv.desktop";

// Looks at the link itself, not at what it points to: a dangling symlink at the target counts as
// an existing file and is left alone.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The old file's text, or nothing with a message when it exists but cannot
// be used (also when it is not a regular file or longer than `max_bytes`,
// the cap of the file it would become).
std::optional<std::string> read_old(const fs::path& path, std::uint64_t max_bytes,
                                    std::vector<std::string>& messages) {
    posix::FileRead read = posix::read_file(path, max_bytes);
    // An absent old file is an ordinary case, so it leaves no message.
    if (read.outcome == posix::ReadOutcome::missing) {
        return std::nullopt;
    }
    // Bad UTF-8 is turned into a read failure, so both share the message below and the parsers
    // only get valid text.
    if (read.outcome == posix::ReadOutcome::ok && !base::is_valid_utf8(read.bytes)) {
        read.outcome = posix::ReadOutcome::failed;
        read.error = "stream did not contain valid UTF-8";
    }
    if (read.outcome == posix::ReadOutcome::failed) {
        messages.push_back(path.string() + " could not be read: " + read.error);
        return std::nullopt;
    }
    return std::move(read.bytes);
}

void take_over_settings(const fs::path& old_path, const fs::path& settings_path,
                        std::vector<std::string>& messages) {
    auto text = read_old(old_path, core::settings_file_cap, messages);
    if (!text) {
        return;
    }
    auto settings = core::parse_settings(*text);
    if (!settings) {
        messages.push_back(old_path.string() + " is not valid JSON (" + settings.error() +
                           "); not taken over");
        return;
    }
    // Writes the parsed settings, not a copy of the old bytes. If this fails and settings_path
    // still does not exist, the next call tries the takeover again.
    if (base::Status st = core::write_settings_file(settings_path, *settings); !st) {
        messages.push_back("Melnor's settings could not be taken over into " +
                           settings_path.string() + ": " + st.error());
        return;
    }
    messages.push_back("Melnor's settings taken over from " + old_path.string());
}

void take_over_chat_folder(const fs::path& old_path, const fs::path& chat_path,
                           std::vector<std::string>& messages) {
    auto text = read_old(old_path, core::chat_settings_file_cap, messages);
    if (!text) {
        return;
    }
    auto chat = core::parse_chat_settings(*text);
    if (!chat) {
        messages.push_back(old_path.string() + " is not valid JSON (" + chat.error() +
                           "); not taken over");
        return;
    }
    // Returns before the write, so no chat file is created and a later call looks at the old file
    // again.
    if (!chat->kiv_home) {
        return; // an interpreter alone says nothing about where to run
    }
    if (base::Status st = core::write_chat_settings(*chat, chat_path); !st) {
        messages.push_back("kiv Desktop's folder could not be taken over into " +
                           chat_path.string() + ": " + st.error());
        return;
    }
    messages.push_back("kiv Desktop's folder taken over from " + old_path.string());
}

} // namespace

std::vector<std::string> take_over_predecessor_files(const fs::path& app_support_dir,
                                                     const fs::path& settings_path,
                                                     const fs::path& chat_path) {
    std::vector<std::string> messages;
    // Each target is tested on its own: an app that has settings but no chat file still takes over
    // the chat folder.
    if (!file_exists(settings_path)) {
        take_over_settings(core::foreign_settings_path(app_support_dir, menu_bar_app_id),
                           settings_path, messages);
    }
    if (!file_exists(chat_path)) {
        take_over_chat_folder(core::foreign_settings_path(app_support_dir, desktop_app_id),
                              chat_path, messages);
    }
    return messages;
}

} // namespace kiv::shell
