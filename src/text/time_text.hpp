#pragma once
// Time and duration texts used by the log, the request log and the
// registration schedule.

#include <chrono>
#include <string>

namespace userserver::text {

// Local time, ISO 8601 without zone: 2025-03-14T09:26:53.589, with six
// fraction digits when the microseconds within the millisecond are not zero.
std::string isoLocalTime(std::chrono::system_clock::time_point t);
void appendIsoLocalTime(std::string& out, std::chrono::system_clock::time_point t);

// The same with a space in place of the "T".
std::string isoLocalTimeSpaced(std::chrono::system_clock::time_point t);

// "-" for a negative duration, whole hours, ":MM:SS.ffffff": 150 s is
// 0:02:30.000000.
std::string durationText(std::chrono::microseconds d);
void appendDurationText(std::string& out, std::chrono::microseconds d);

// An HTTP-date (RFC 9110) of the given time, in UTC.
std::string httpDate(std::chrono::system_clock::time_point t);

}  // namespace userserver::text
