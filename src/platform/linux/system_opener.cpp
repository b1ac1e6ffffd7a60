/*
 * Hands addresses and files to GIO's default-application launcher. A path is made absolute and
 * turned into a file URI first, so both entry points end in the same launch call and report
 * failures alike.
 */
#include "platform/linux/system_opener.h"

#include <gio/gio.h>
#include <system_error>

namespace kiv::platform::linux {

namespace {

// Takes ownership of the error: the message is copied out before the error is freed, so callers
// must not touch it afterwards.
std::string take_error(GError* error, const char* fallback) {
    if (error == nullptr) {
        return fallback;
    }
    std::string text = error->message != nullptr ? error->message : fallback;
    g_error_free(error);
    return text;
}

} // namespace

base::Status open_uri_with_default_app(const std::string& uri) {
    // c_str() ends at the first NUL, so GIO would otherwise see only the part before it.
    if (uri.find('\0') != std::string::npos) {
        return base::fail("the address holds a NUL character");
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        return base::fail(take_error(error, "no application could open it"));
    }
    return {};
}

base::Status open_path_with_default_app(const std::filesystem::path& path) {
    std::error_code ec;
    // g_filename_to_uri accepts only absolute paths.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        return base::fail(ec.message());
    }
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (uri == nullptr) {
        return base::fail(take_error(error, "the path has no file address"));
    }
    std::string text(uri);
    g_free(uri);
    return open_uri_with_default_app(text);
}

} // namespace kiv::platform::linux
