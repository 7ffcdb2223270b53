#include "text/time_text.hpp"

#include <cstdio>
#include <ctime>

namespace userserver::text {

namespace {

// At least `width` (at most 20) digits of a value, in one append.
void appendDigits(std::string& out, unsigned long long value, int width) {
    char buf[20];
    char* const end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (end - p < width) *--p = '0';
    out.append(p, static_cast<std::size_t>(end - p));
}

// The local date and time of a whole second, "YYYY-MM-DD?HH:MM:SS". The
// result of the last second asked for is kept: the request log asks many
// times a second, and the zone conversion is the costly part.
const std::string& localSecond(long long secs) {
    static long long cachedSecond = -1;
    static std::string cached;
    if (secs != cachedSecond || cached.empty()) {
        std::time_t tt = static_cast<std::time_t>(secs);
        std::tm tm{};
        localtime_r(&tt, &tm);
        cached.clear();
        appendDigits(cached, tm.tm_year + 1900, 4);
        cached += '-';
        appendDigits(cached, tm.tm_mon + 1, 2);
        cached += '-';
        appendDigits(cached, tm.tm_mday, 2);
        cached += 'T';
        appendDigits(cached, tm.tm_hour, 2);
        cached += ':';
        appendDigits(cached, tm.tm_min, 2);
        cached += ':';
        appendDigits(cached, tm.tm_sec, 2);
        cachedSecond = secs;
    }
    return cached;
}

void appendIsoLocal(std::string& out, std::chrono::system_clock::time_point t, char separator) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    long long secs = us / 1'000'000;
    long long frac = us % 1'000'000;
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    const std::size_t at = out.size();
    out += localSecond(secs);
    out[at + 10] = separator;
    out += '.';
    appendDigits(out, frac / 1000, 3);
    if (frac % 1000 != 0) appendDigits(out, frac % 1000, 3);
}

}  // namespace

void appendIsoLocalTime(std::string& out, std::chrono::system_clock::time_point t) { appendIsoLocal(out, t, 'T'); }

std::string isoLocalTime(std::chrono::system_clock::time_point t) {
    std::string out;
    appendIsoLocal(out, t, 'T');
    return out;
}

std::string isoLocalTimeSpaced(std::chrono::system_clock::time_point t) {
    std::string out;
    appendIsoLocal(out, t, ' ');
    return out;
}

void appendDurationText(std::string& out, std::chrono::microseconds d) {
    long long us = d.count();
    // The magnitude is taken in unsigned arithmetic so the most negative
    // value has one too.
    unsigned long long mag = us < 0 ? 0ULL - static_cast<unsigned long long>(us) : static_cast<unsigned long long>(us);
    if (us < 0) out += '-';
    unsigned long long hours = mag / 3'600'000'000ULL;
    unsigned long long rest = mag % 3'600'000'000ULL;
    appendDigits(out, hours, 1);
    out += ':';
    appendDigits(out, rest / 60'000'000ULL, 2);
    out += ':';
    appendDigits(out, rest / 1'000'000ULL % 60, 2);
    out += '.';
    appendDigits(out, rest % 1'000'000ULL, 6);
}

std::string durationText(std::chrono::microseconds d) {
    std::string out;
    appendDurationText(out, d);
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
