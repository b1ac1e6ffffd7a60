/*
 * Translates a toolkit-neutral shortcut into the string GTK parses. The text is split at the plus
 * signs, the leading parts set modifier flags, and the last part is looked up as a key name. The
 * result is then put together from the flags in a fixed order, so the order and repetition of
 * modifiers in the input do not matter. Each failure comes back as an error that quotes the whole
 * accelerator.
 */
#include "platform/gtk/accelerators.h"

#include <array>
#include <utility>
#include <vector>

namespace kiv::platform::gtk {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Key names of the neutral syntax (lower-cased) and GDK's names for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> named_keys = {{
    {",", "comma"},
    {"comma", "comma"},
    {".", "period"},
    {"period", "period"},
    {"/", "slash"},
    {";", "semicolon"},
    {"'", "apostrophe"},
    {"[", "bracketleft"},
    {"]", "bracketright"},
    {"\\", "backslash"},
    {"-", "minus"},
    {"minus", "minus"},
    {"=", "equal"},
    {"`", "grave"},
    {"+", "plus"},
    {"plus", "plus"},
    {"space", "space"},
    {"tab", "Tab"},
    {"enter", "Return"},
    {"return", "Return"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"numpadadd", "KP_Add"},
    {"numpadsubtract", "KP_Subtract"},
    {"numpadenter", "KP_Enter"},
}};

base::Result<std::string> key_name(std::string_view key) {
    // Single letters and digits are their own GDK names. Letters become lower case, because Shift
    // is expressed as a modifier and not by the case of the key.
    if (key.size() == 1) {
        const char c = key[0];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            return std::string(1, c);
        }
        if (c >= 'A' && c <= 'Z') {
            return std::string(1, static_cast<char>(c - 'A' + 'a'));
        }
    }
    const std::string name = lower(key);
    for (const auto& [neutral, gdk] : named_keys) {
        if (name == neutral) {
            return std::string(gdk);
        }
    }
    // Function keys F1 to F24. "F12" is read as 1 and then 1 * 10 + 2 = 12, while "F0", "F25" and
    // "Fx" fall through to the error at the end. A plain "f" was already taken as a letter above.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
        int number = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9') {
                number = -1;
                break;
            }
            number = number * 10 + (c - '0');
        }
        if (number >= 1 && number <= 24) {
            return "F" + std::to_string(number);
        }
    }
    if (name.size() == 4 && name.rfind("key", 0) == 0 && name[3] >= 'a' && name[3] <= 'z') {
        return std::string(1, name[3]); // "KeyQ"
    }
    if (name.size() == 6 && name.rfind("digit", 0) == 0 && name[5] >= '0' && name[5] <= '9') {
        return std::string(1, name[5]); // "Digit1"
    }
    return base::fail("unknown key \"" + std::string(key) + "\"");
}

} // namespace

base::Result<std::string> gtk_accelerator(std::string_view accelerator) {
    auto invalid = [&](const std::string& why) {
        return base::fail("invalid accelerator \"" + std::string(accelerator) + "\": " + why);
    };
    if (accelerator.empty()) {
        return invalid("it is empty");
    }
    // Split on "+"; a trailing "++" names the plus key itself.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound includes the end of the text, so that "Ctrl+" yields the parts "Ctrl" and "", and
    // the empty key is reported below. Each way out of the loop adds a part first, so parts.back()
    // always exists.
    while (start <= accelerator.size()) {
        std::size_t plus = accelerator.find('+', start);
        // For "Ctrl++" the first round takes "Ctrl" and moves start to 5, where the last plus
        // sits, so the second part is "+". A lone "+" is read as the plus key in the same way.
        if (plus == start && plus + 1 == accelerator.size()) {
            parts.push_back(accelerator.substr(plus, 1));
            break;
        }
        if (plus == std::string_view::npos) {
            parts.push_back(accelerator.substr(start));
            break;
        }
        parts.push_back(accelerator.substr(start, plus - start));
        start = plus + 1;
    }

    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    // Covers all parts but the last. An empty part, as in "Ctrl++A", is refused as an unknown
    // modifier.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string modifier = lower(parts[i]);
        if (modifier == "cmdorctrl" || modifier == "commandorcontrol" || modifier == "cmd" ||
            modifier == "command" || modifier == "ctrl" || modifier == "control") {
            ctrl = true;
        } else if (modifier == "shift") {
            shift = true;
        } else if (modifier == "alt" || modifier == "option") {
            alt = true;
        } else if (modifier == "super" || modifier == "meta") {
            super = true;
        } else {
            return invalid("unknown modifier \"" + std::string(parts[i]) + "\"");
        }
    }
    if (parts.back().empty()) {
        return invalid("it names no key");
    }
    auto key = key_name(parts.back());
    if (!key) {
        return invalid(key.error());
    }
    std::string out;
    // Shift is already part of the primary modifier, so "Ctrl+Q" and "Ctrl+Shift+Q" both give
    // "<Control><Shift>q". Shift is written separately only without it, as in "<Shift><Alt>F4".
    if (ctrl) {
        out += "<Control><Shift>";
    } else if (shift) {
        out += "<Shift>";
    }
    if (alt) {
        out += "<Alt>";
    }
    if (super) {
        out += "<Super>";
    }
    return out + *key;
}

} // namespace kiv::platform::gtk
