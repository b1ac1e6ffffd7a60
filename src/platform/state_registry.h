#pragma once

#include <any>
#include <map>
#include <memory>
#include <shared_mutex>
#include <typeindex>

namespace kiv::platform::ui {

// The app's managed states: one value per type, registered once and kept
// until the app ends, reachable from every handler and thread.
class StateRegistry {
public:
    // False (and nothing changes) when a value of this type is registered
    // already: a managed state is never replaced.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::unique_lock lock(mutex_);
        return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The registered value, or null.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::shared_lock lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) {
            return nullptr;
        }
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::shared_mutex mutex_;
    std::map<std::type_index, std::any> states_;
};

} // namespace kiv::platform::ui
