#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/utf8.h"
#include "platform/posix/files.h"

namespace kiv::core {

template <class T>
struct Loaded {
    T value{};
    bool missing = false;
    // The line to log once the start line is written, when there is one.
    std::optional<std::string> message;
};

// What to do with a file that exists but cannot be read or is not UTF-8.
enum class Unreadable { leave_in_place, move_aside };

// Loads one of the app's own JSON files: missing gives the defaults
// silently; unreadable (also not a regular file, or over `max_bytes`) gives
// the defaults and a message; invalid moves the file to "<path>.bad" and
// gives the defaults and a message.
template <class T, class Parse>
Loaded<T> load_json_file(const std::filesystem::path& path, Parse&& parse, Unreadable unreadable,
                         std::uint64_t max_bytes) {
    namespace posix = platform::posix;
    Loaded<T> out;
    posix::FileRead read = posix::read_file(path, max_bytes);
    if (read.outcome == posix::ReadOutcome::missing) {
        out.missing = true;
        return out;
    }
    const std::filesystem::path bad = posix::with_suffix(path, ".bad");
    if (read.outcome == posix::ReadOutcome::ok && !base::is_valid_utf8(read.bytes)) {
        read.outcome = posix::ReadOutcome::failed;
        read.error = "stream did not contain valid UTF-8";
    }
    if (read.outcome == posix::ReadOutcome::failed) {
        std::string msg = path.string() + " could not be read: " + read.error;
        // Keep the user's bytes out of the way of the next save.
        if (unreadable == Unreadable::move_aside && posix::rename_path(path, bad)) {
            msg += "; moved to " + bad.string() + " and using defaults";
        }
        out.message = std::move(msg);
        return out;
    }
    base::Result<T> parsed = parse(std::string_view(read.bytes));
    if (!parsed) {
        (void)posix::rename_path(path, bad);
        out.message = path.string() + " was not valid JSON (" + parsed.error() + "); moved to " +
                      bad.string() + " and using defaults";
        return out;
    }
    out.value = std::move(parsed).value();
    return out;
}

} // namespace kiv::core
