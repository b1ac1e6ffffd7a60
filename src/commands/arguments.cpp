/*
 * Reads typed arguments out of a command's JSON call and turns a fault into a rejection that names
 * the key. Fixed words are looked up by position and the enum readers cast that position, so the
 * order of the word lists matters. The settings form is read field by field and stops at the first
 * fault, so the caller gets a complete record or an error, not part of a record.
 */
#include "commands/arguments.h"

#include "platform/ipc_args.h"

namespace kiv::commands {

namespace args = ui::args;
using nlohmann::json;

namespace {

// For "de" against "en" and "tr" the text ends in: expected one of `en`, `tr`.
std::string unknown_variant(const std::string& word,
                            std::initializer_list<std::string_view> words) {
    std::string list;
    for (std::string_view w : words) {
        list += (list.empty() ? "`" : ", `") + std::string(w) + "`";
    }
    return "unknown variant `" + word + "`, expected one of " + list;
}

// The value of `key` as a whole number that fits 16 bits, or the reader's
// description of the fault.
base::Result<std::uint16_t> port_value(const json& value) {
    if (value.is_number_unsigned() || value.is_number_integer()) {
        // The unsigned form is tested first because is_number_integer is true for it as well, and
        // a value above the signed range would not survive being read as int64. 65535 passes;
        // 65536 and -1 get the value message, while 80.0 is a float and gets the type message.
        const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= 65535
                                                         : value.get<std::int64_t>() >= 0 &&
                                                               value.get<std::int64_t>() <= 65535;
        if (in_range) {
            return static_cast<std::uint16_t>(value.get<std::int64_t>());
        }
        return base::fail("invalid value: integer `" + ui::json_text(value) + "`, expected u16");
    }
    return base::fail(args::invalid_type(value, "u16"));
}

} // namespace

base::Result<std::size_t> read_lines_arg(const ui::Invocation& call) {
    constexpr std::string_view key = "lines";
    KIV_TRY_LET(found, args::find(call, key));
    const json* value = *found;
    if (value == nullptr || value->is_null()) {
        return log_tail_default_lines;
    }
    // Capped before the cast, so a huge number cannot wrap in a narrower size_t: 10000 gives 500
    // and 0 stays 0.
    if (value->is_number_unsigned()) {
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(value->get<std::uint64_t>(), log_tail_max_lines));
    }
    // Parsed JSON text yields a signed number only for a negative one, such as -5, which is
    // rejected below; a value built in code may also be signed and non-negative.
    if (value->is_number_integer()) {
        const std::int64_t n = value->get<std::int64_t>();
        if (n >= 0) {
            return static_cast<std::size_t>(
                std::min<std::int64_t>(n, static_cast<std::int64_t>(log_tail_max_lines)));
        }
        return args::invalid_arg(
            call, key, "invalid value: integer `" + ui::json_text(*value) + "`, expected usize");
    }
    return args::invalid_arg(call, key, args::invalid_type(*value, "usize"));
}

base::Result<std::size_t> read_word_arg(const ui::Invocation& call, std::string_view key,
                                        std::initializer_list<std::string_view> words) {
    KIV_TRY_LET(value, args::require(call, key));
    if (!(*value)->is_string()) {
        return args::invalid_arg(call, key, args::invalid_type(**value, "a string"));
    }
    const std::string& word = (*value)->get_ref<const std::string&>();
    std::size_t index = 0;
    // The match is exact and case-sensitive, and the index counts from 0 in the order the caller
    // listed the words.
    for (std::string_view w : words) {
        if (w == word) {
            return index;
        }
        ++index;
    }
    return args::invalid_arg(call, key, unknown_variant(word, words));
}

// The words must stay in the order of the SleepMode enumerators, because the index is cast
// straight to the enum.
base::Result<core::SleepMode> read_sleep_mode_arg(const ui::Invocation& call) {
    KIV_TRY_LET(index, read_word_arg(call, "mode",
                                     {"normal", "keep_awake_on_ac", "keep_awake_lid_closed"}));
    return static_cast<core::SleepMode>(*index);
}

// Same rule as for the sleep mode: "tr" is index 1, which is WizardLang::tr.
base::Result<WizardLang> read_wizard_lang_arg(const ui::Invocation& call) {
    KIV_TRY_LET(index, read_word_arg(call, "lang", {"en", "tr"}));
    return static_cast<WizardLang>(*index);
}

base::Result<core::HubSettings> read_hub_settings_arg(const ui::Invocation& call) {
    constexpr std::string_view key = "hub";
    KIV_TRY_LET(found, args::require(call, key));
    const json& hub = **found;
    if (!hub.is_object()) {
        return args::invalid_arg(call, key, args::invalid_type(hub, "struct HubSettings"));
    }
    // Adds the field's name to the description, since the key alone would only say hub.
    auto wrong = [&](const std::string& field, const std::string& description) {
        return args::invalid_arg(call, key, "`" + field + "`: " + description);
    };

    core::HubSettings settings;
    for (const char* field : {"python", "kiv_home", "data_dir", "path"}) {
        auto it = hub.find(field);
        // Absent and null both leave the field at its default in HubSettings.
        if (it == hub.end() || it->is_null()) {
            continue;
        }
        if (!it->is_string()) {
            return wrong(field, args::invalid_type(*it, "a string"));
        }
        const std::string& text = it->get_ref<const std::string&>();
        // field is a char pointer, so == on it would compare addresses; the view compares the
        // text.
        const std::string_view name = field;
        if (name == "python") {
            settings.python = core::fs::path(text);
        } else if (name == "kiv_home") {
            settings.kiv_home = core::fs::path(text);
        } else if (name == "data_dir") {
            settings.data_dir = core::fs::path(text);
        } else {
            settings.path = text;
        }
    }
    if (auto it = hub.find("port"); it != hub.end() && !it->is_null()) {
        auto port = port_value(*it);
        if (!port) {
            return wrong("port", port.error());
        }
        settings.port = *port;
    }
    // Unlike the fields above, null is not skipped here: it reaches the object check and is
    // rejected.
    if (auto it = hub.find("env"); it != hub.end()) {
        if (!it->is_object()) {
            return wrong("env", args::invalid_type(*it, "a map"));
        }
        for (const auto& [name, value] : it->items()) {
            // One wrong entry rejects the whole form, and the entries already copied go with the
            // local settings. The message names env, not the entry.
            if (!value.is_string()) {
                return wrong("env", args::invalid_type(value, "a string"));
            }
            settings.env[name] = value.get<std::string>();
        }
    }
    return settings;
}

} // namespace kiv::commands
