/*
 * Formats a time in seconds as fixed-width local date and time text.
 */
#include "platform/posix/local_time.h"

#include <cstdio>

namespace kiv::platform::posix {

std::string local_timestamp(std::time_t seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    struct tm tm {};
    // When the local conversion fails, the same seconds are shown in UTC instead.
    if (localtime_r(&seconds, &tm) == nullptr) {
        gmtime_r(&seconds, &tm);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string local_timestamp_now() {
    return local_timestamp(std::time(nullptr));
}

} // namespace kiv::platform::posix
