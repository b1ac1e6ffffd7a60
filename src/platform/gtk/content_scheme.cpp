/*
 * Answers web view requests for the app's own scheme from a content provider. Registration stores
 * the expected origin and the provider in a heap object that WebKit passes to each request and
 * frees through the destroy callback. A request is checked for origin, method and path encoding
 * before the provider is asked, and both content and errors leave through the same response
 * builder. A separate test tells whether some URI belongs to that origin.
 */
#include "platform/gtk/content_scheme.h"

#include <cstdio>
#include <memory>

#include "platform/url_origin.h"

namespace kiv::platform::gtk {

namespace {

struct Scheme {
    std::string origin;
    ContentProvider provider;
};

// Builds the response and completes the request. The caller keeps its reference to the body, and
// the stream takes its own. An empty policy sends no Content-Security-Policy header.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, GBytes* body,
            const std::string& content_type, const std::string& policy) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    if (!policy.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    // The response owns the headers from here on.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finish_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
    GBytes* empty = g_bytes_new_static("", 0);
    finish(request, status, reason, empty, "text/plain; charset=utf-8", "");
    g_bytes_unref(empty);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const Scheme& scheme = *static_cast<const Scheme*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || url_origin(uri) != scheme.origin) {
        finish_status(request, 404, "Not Found");
        return;
    }
    // A missing method counts as a read, and HEAD takes the same path as GET.
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method != nullptr && g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0) {
        finish_status(request, 405, "Method Not Allowed");
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // The provider gets the decoded path, so "/a%20b.js" is looked up as "/a b.js". Malformed
    // escapes, and an encoded zero byte, give null and are answered with 400.
    char* decoded = g_uri_unescape_string(raw_path != nullptr ? raw_path : "/", nullptr);
    if (decoded == nullptr) {
        finish_status(request, 400, "Bad Request");
        return;
    }
    std::string path(decoded);
    g_free(decoded);

    std::optional<Content> content;
    // WebKit's C code calls this handler, and an exception must not travel through it, so whatever
    // the provider throws becomes a 500 response.
    try {
        if (scheme.provider) {
            content = scheme.provider(path);
        }
    } catch (...) {
        std::fprintf(stderr, "kiv-app: the app's content for %s could not be read\n", path.c_str());
        finish_status(request, 500, "Internal Server Error");
        return;
    }
    // Reached both when the provider has nothing at this path and when no provider was set.
    if (!content) {
        finish_status(request, 404, "Not Found");
        return;
    }
    // The bytes move into the GBytes, which frees them with the response.
    auto* owned = new std::string(std::move(content->bytes));
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    finish(request, 200, "OK", body,
           content->content_type.empty() ? "application/octet-stream" : content->content_type,
           content->content_security_policy);
    // Drops only the local reference; the string is deleted once the stream has let go of the
    // bytes too.
    g_bytes_unref(body);
}

} // namespace

void register_content_scheme(WebKitWebContext* context, const std::string& scheme,
                             const std::string& host, ContentProvider provider) {
    auto* state = new Scheme{lower_ascii(scheme) + "://" + lower_ascii(host), std::move(provider)};
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, state,
                                           [](gpointer p) { delete static_cast<Scheme*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

bool is_app_content(std::string_view uri, std::string_view origin) {
    const std::string found = url_origin(uri);
    // The empty check keeps a URI without an origin from matching an empty `origin`.
    return !found.empty() && found == lower_ascii(origin);
}

} // namespace kiv::platform::gtk
