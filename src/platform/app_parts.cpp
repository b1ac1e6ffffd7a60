/*
 * Checks the names of windows and events, and keeps exceptions from app handlers inside the call
 * that ran them.
 */
#include "platform/app_parts.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "platform/task_runtime.h"

namespace kiv::platform::ui {

// Plain ASCII ranges keep the result independent of the locale: "main-1" passes, while "main 1"
// and accented letters fail.
bool valid_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// An empty `body` throws inside the try as well, so it is reported like any failing handler.
void run_handler_safely(const char* what, const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        std::fprintf(stderr, "kiv-app: the %s handler failed: %s\n", what,
                     platform::detail::describe_exception(std::current_exception()).c_str());
    }
}

} // namespace kiv::platform::ui
