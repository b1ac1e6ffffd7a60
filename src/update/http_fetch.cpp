/*
 * Fetches an address with libcurl into a string or an open file descriptor. Both public fetch
 * functions set up a Sink and call transfer, which checks the address, configures a fresh handle
 * and runs it to the end on the calling thread. During the run curl hands each piece of the body
 * to write_body, which enforces the size limit and records in the Sink why it stopped. transfer
 * then reads those records before curl's own code, since curl sees only a failed write.
 */
#include "update/http_fetch.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <curl/curl.h>
#include <memory>
#include <mutex>

#include "platform/posix/files.h"

namespace kiv::update::updater {

namespace posix = platform::posix;

namespace {

// Both prefixes must stay in lower case, because starts_with_nocase folds the address but not the
// prefix.
constexpr std::string_view https_prefix = "https://";
constexpr std::string_view http_prefix = "http://";

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// call_once makes threads that start their first transfer together wait until the global set-up is
// complete, which curl needs before handles are used.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Lets curl's own parser find the host instead of comparing text, so a host that merely begins
// with "localhost", or a user name "localhost" before an "@", does not pass. An address that
// cannot be parsed counts as not loopback.
bool is_loopback_http(const std::string& url) {
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    bool loopback = false;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string s(scheme);
        const std::string h(host);
        loopback = s == "http" && (h == "127.0.0.1" || h == "[::1]" || h == "localhost");
    }
    // Both pointers start as null and curl_free accepts null, so this is right even when one of
    // the parts could not be read.
    curl_free(scheme);
    curl_free(host);
    return loopback;
}

// "1 second", "90 seconds", "30 minutes".
std::string seconds_text(std::chrono::seconds d) {
    const long long n = d.count();
    // Only whole minutes are shortened: 120 gives "2 minutes", while 90 leaves a remainder of 30
    // and stays "90 seconds".
    if (n >= 60 && n % 60 == 0) {
        return std::to_string(n / 60) + (n == 60 ? " minute" : " minutes");
    }
    return std::to_string(n) + (n == 1 ? " second" : " seconds");
}

// Where a transfer's body goes, with the size limit.
struct Sink {
    std::string* memory = nullptr;
    // Used only when `memory` is null; it stays the caller's to close.
    int fd = -1;
    std::size_t max_bytes = 0;
    std::size_t received = 0;
    bool too_big = false;
    int write_errno = 0;
};

// Curl takes any return value other than the size it passed as a failure and ends the transfer, so
// the zeros returned below are the way to stop it.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    Sink& sink = *static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // `received` never exceeds `max_bytes`, so the subtraction cannot wrap, whereas adding `n` to
    // `received` could. With a limit of 100 and 90 received, a piece of 10 passes and one of 11 is
    // refused whole.
    if (n > sink.max_bytes - sink.received) {
        sink.too_big = true;
        return 0;
    }
    sink.received += n;
    if (sink.memory) {
        sink.memory->append(data, n);
        return n;
    }
    std::size_t done = 0;
    while (done < n) {
        // write may take fewer bytes than offered, so the loop goes on from `done`; an interrupted
        // call is simply repeated.
        ssize_t w = ::write(sink.fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            sink.write_errno = errno;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    return n;
}

base::Status transfer(const std::string& url, Sink& sink, const FetchOptions& options) {
    if (base::Status allowed = check_fetch_url(url, options); !allowed) {
        return allowed;
    }
    init_curl_once();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
        return base::fail("the network library could not start");
    }
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    // The same list governs the first address and the redirects, so by default curl itself refuses
    // a redirect to plain http.
    const char* protocols = options.allow_loopback_http ? "http,https" : "https";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Keeps curl from using signals for its timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    // Ends the transfer early when the server announces a larger size; the count in write_body
    // catches answers that announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // Ask for an error status rather than writing an error page as the file.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);

    const auto started = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK) {
        return {};
    }
    // Tested first because a refusal by write_body reaches this point as a plain write error,
    // which would say nothing about the limit.
    if (sink.too_big || code == CURLE_FILESIZE_EXCEEDED) {
        return base::fail(url + " answered with more than " + std::to_string(options.max_bytes) +
                          " bytes");
    }
    if (sink.write_errno != 0) {
        return base::fail("the download could not be written: " +
                          posix::os_error(sink.write_errno));
    }
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return base::fail(url + " answered HTTP " + std::to_string(status));
    }
    // Curl reports connection, total and low-speed timeouts with one code, so the elapsed time
    // tells them apart. With the defaults, a connection given up after 30 seconds counts as 30.1,
    // below 60, and falls through to the last message; a low-speed stop at 59.99 counts as 60.09
    // and is named as such.
    if (code == CURLE_OPERATION_TIMEDOUT) {
        // The low-speed rule needs its whole window to fire; anything
        // earlier is a connection that never came, in the library's words.
        // The library's timers may fire a millisecond early.
        const auto took =
            std::chrono::steady_clock::now() - started + std::chrono::milliseconds(100);
        if (options.total_timeout.count() > 0 && took >= options.total_timeout) {
            return base::fail(url + " did not finish within " +
                              seconds_text(options.total_timeout));
        }
        if (took >= options.low_speed_time) {
            return base::fail(url + " sent less than " + std::to_string(options.low_speed_bytes) +
                              " bytes a second for " + seconds_text(options.low_speed_time));
        }
    }
    // Curl may leave the buffer empty; the general text for the code is used then.
    const std::string reason = error[0] != '\0' ? std::string(error) : curl_easy_strerror(code);
    return base::fail(url + " could not be fetched: " + reason);
}

} // namespace

base::Status check_fetch_url(const std::string& url, const FetchOptions& options) {
    if (starts_with_nocase(url, https_prefix)) {
        return {};
    }
    if (options.allow_loopback_http && starts_with_nocase(url, http_prefix) &&
        is_loopback_http(url)) {
        return {};
    }
    return base::fail("only https addresses are fetched, not " + url);
}

base::Result<std::string> fetch_to_memory(const std::string& url, const FetchOptions& options) {
    std::string body;
    Sink sink;
    // The sink points at the local string, which is sound because transfer returns only when curl
    // has finished with it.
    sink.memory = &body;
    sink.max_bytes = options.max_bytes;
    KIV_TRY(transfer(url, sink, options));
    return body;
}

// After a failure the bytes written so far remain in the file: nothing here truncates it, rewinds
// it or closes `fd`.
base::Status fetch_to_fd(const std::string& url, int fd, const FetchOptions& options) {
    Sink sink;
    sink.fd = fd;
    sink.max_bytes = options.max_bytes;
    return transfer(url, sink, options);
}

} // namespace kiv::update::updater
