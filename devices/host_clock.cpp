// The host clock: local broken-down time in the host's time zone, and the
// monotonic clock that idle waits are timed by.
#include <time.h>

#include <cstring>
#include <ctime>

#include "devices/host_layer.h"

namespace tabula {

bool host_local_time(HostTime& out) {
    std::time_t now = std::time(nullptr);
    std::tm broken{};
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &broken)) return false;
    const int32_t fields[9] = {broken.tm_sec,  broken.tm_min,  broken.tm_hour, broken.tm_mday, broken.tm_mon,
                               broken.tm_year, broken.tm_wday, broken.tm_yday, broken.tm_isdst};
    std::memcpy(out.fields, fields, sizeof fields);
    return true;
}

int64_t monotonic_nanoseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace tabula
