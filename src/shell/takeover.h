#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kiv::shell {

// Takes over the predecessor apps' files once: the menu-bar app's
// settings.json (same layout) when this app has no settings.json, and the
// desktop app's checkout folder when this app has no chat.json. The old
// files are only read. Runs before the app log exists, so it returns its
// messages (settings first) for the caller to log later.
std::vector<std::string> take_over_predecessor_files(const std::filesystem::path& app_support_dir,
                                                     const std::filesystem::path& settings_path,
                                                     const std::filesystem::path& chat_path);

} // namespace kiv::shell
