#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kiv::platform::ui {

enum class MessageKind { info, warning, error };

struct MessageDialog {
    MessageKind kind = MessageKind::info;
    std::string title;
    std::string text;
    // Button labels, the confirming one first and the cancelling one second;
    // empty for the single default OK button.
    std::vector<std::string> buttons;
    // The window the dialog belongs to; none for a free-standing dialog.
    std::optional<std::string> parent;
};

struct DialogAnswer {
    // The label of the chosen button; none when the dialog was dismissed
    // without a choice (closed, Escape).
    std::optional<std::string> button;
    // True when the chosen button is the confirming one (the first, or the
    // default OK).
    bool confirmed = false;
};

struct FolderDialog {
    std::string title;
    std::optional<std::filesystem::path> starting_folder;
    std::optional<std::string> parent;
};

// The folder the user chose, none when the picker was cancelled, or why the
// choice cannot be used (an answer that is not a local path).
using FolderChoice = base::Result<std::optional<std::filesystem::path>>;

} // namespace kiv::platform::ui
