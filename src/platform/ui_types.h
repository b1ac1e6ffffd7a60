#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kiv::platform::ui {

// Numbers the app gives the objects it asks the backend to make. A number
// is never reused within a run.
using WindowId = std::uint64_t;
using MenuId = std::uint64_t;
using ItemId = std::uint64_t;
using TrayId = std::uint64_t;
using DialogId = std::uint64_t;

// Positions and sizes come in two units: physical pixels of the screen and
// logical points (physical divided by the monitor's scale factor).
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

using Position = std::variant<PhysicalPosition, LogicalPosition>;
using Size = std::variant<PhysicalSize, LogicalSize>;

// A rectangle as an event reports it: each half in either unit.
struct Rect {
    Position position;
    Size size;
};

struct PhysicalRect {
    PhysicalPosition position;
    PhysicalSize size;
    bool operator==(const PhysicalRect&) const = default;
};

struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;
    bool operator==(const Rgba&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    // The part of the screen left to windows (without panels and docks).
    PhysicalRect work_area;
    double scale_factor = 1.0;
    bool primary = false;
};

// Whether the app shows in the dock / task switcher with its app menu
// (regular) or lives only in the tray (accessory).
enum class ActivationPolicy { regular, accessory };

// The exit code that asks for a restart after an update: the loop ends and
// the process starts again in place.
inline constexpr int restart_exit_code = 2147483647;

} // namespace kiv::platform::ui
