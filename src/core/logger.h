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
// standard error. Writing never fails towards the caller.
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

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    std::mutex mutex_;
    WallClock clock_;
};

std::filesystem::path rotated_log_path(const std::filesystem::path& log_path);

} // namespace kiv::core
