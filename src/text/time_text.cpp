#include "text/time_text.hpp"

#include <cstdio>
#include <ctime>

namespace userserver::text {

namespace {

std::string isoLocal(std::chrono::system_clock::time_point t, char separator) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    long long secs = us / 1'000'000;
    long long frac = us % 1'000'000;
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d.%03lld", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          frac / 1000);
    if (frac % 1000 != 0) n += std::snprintf(buf + n, sizeof buf - n, "%03lld", frac % 1000);
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string isoLocalTime(std::chrono::system_clock::time_point t) { return isoLocal(t, 'T'); }
std::string isoLocalTimeSpaced(std::chrono::system_clock::time_point t) { return isoLocal(t, ' '); }

std::string durationText(std::chrono::microseconds d) {
    long long us = d.count();
    std::string out;
    // The magnitude is taken in unsigned arithmetic so the most negative
    // value has one too.
    unsigned long long mag = us < 0 ? 0ULL - static_cast<unsigned long long>(us) : static_cast<unsigned long long>(us);
    if (us < 0) out += '-';
    unsigned long long hours = mag / 3'600'000'000ULL;
    unsigned long long rest = mag % 3'600'000'000ULL;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu.%06llu", hours, rest / 60'000'000ULL,
                  rest / 1'000'000ULL % 60, rest % 1'000'000ULL);
    out += buf;
    return out;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                          months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace userserver::text
