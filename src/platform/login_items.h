#pragma once

#include <cstdint>

#include "base/result.h"

namespace kiv::platform {

// The system's numbers for the app's login item, as status() reports them.
// Other numbers may come from a system that knows more states; callers map
// them to "not found".
namespace login_item_status {
inline constexpr std::int64_t not_registered = 0;
inline constexpr std::int64_t enabled = 1;
inline constexpr std::int64_t requires_approval = 2;
inline constexpr std::int64_t not_found = 3;
} // namespace login_item_status

// The app's login item: whether the system starts the app when the user
// logs in. Holds no state of its own; tests put a scripted one in its place.
class LoginItems {
public:
    virtual ~LoginItems() = default;

    // The item's current status number (login_item_status).
    virtual std::int64_t status() = 0;
    // Turns the item on or off; the error text is the one shown to the user.
    virtual base::Status register_item() = 0;
    virtual base::Status unregister_item() = 0;
    // Shows the user where the system lists its login items.
    virtual base::Status open_system_settings() = 0;
};

} // namespace kiv::platform
