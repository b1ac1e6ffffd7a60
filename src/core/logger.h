#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kiv::core {

// The app log: one file, rotated once at its cap, every line echoed to
// standard error. Writing never fails towards the caller. Each text is one
// line: control characters in it are escaped (see `escape_log_text`). The
// file is only appended to when it is a regular file reached without a
// symbolic link; anything else found at its path is moved aside to the
// rotated name, and when even that fails the lines go to standard error
// alone.
class Logger {
public:
    static constexpr std::uint64_t default_max_bytes = 262144;

    explicit Logger(std::filesystem::path path, std::uint64_t max_bytes = default_max_bytes);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t max_bytes() const { return max_bytes_; }
    std::filesystem::path rotated_path() const;

    void log_line(std::string text);
    void log_text(std::string_view text);

    // Runs `reader` under the log's lock, so a reader never sees half a
    // line or a rotation in progress.
    void with_lock(const std::function<void()>& reader);

    // Seconds since the epoch for the timestamp; tests pass a fixed clock.
    using WallClock = std::function<std::int64_t()>;
    void set_wall_clock(WallClock clock);

private:
    void write_locked(std::string_view text);
    int open_file_locked();
    void report_locked(std::string problem);

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    std::mutex mutex_;
    WallClock clock_;
    std::string last_problem_; // said once on stderr until the file works again
};

std::filesystem::path rotated_log_path(const std::filesystem::path& log_path);

// `text` made safe to stand as one line of the log, whatever it carries from
// outside: bytes that are not UTF-8 become U+FFFD; line feed, carriage
// return and tab become \n, \r and \t; other C0 controls and DEL become
// \xHH; C1 controls, the line and paragraph separators and the
// bidirectional marks, embeddings, overrides and isolates become \u{XXXX}.
std::string escape_log_text(std::string_view text);

} // namespace kiv::core
