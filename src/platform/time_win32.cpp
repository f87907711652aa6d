#include "platform/time.hpp"

#include <windows.h>

namespace runsift::platform {
namespace {

// Seconds between 1601-01-01 (the FILETIME epoch) and 1970-01-01.
constexpr long long kEpochDifference = 11'644'473'600LL;
constexpr long long kTicksPerSecond = 10'000'000LL;  // FILETIME counts 100 ns

FILETIME FileTimeOf(long long seconds_since_1601) {
  auto ticks = static_cast<unsigned long long>(seconds_since_1601 * kTicksPerSecond);
  return {static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
}

long long SecondsOf(const FILETIME& file_time) {
  unsigned long long ticks =
      (static_cast<unsigned long long>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
  return static_cast<long long>(ticks / kTicksPerSecond);
}

std::tm Calendar(const SYSTEMTIME& s) {
  std::tm out{};
  out.tm_year = s.wYear - 1900;
  out.tm_mon = s.wMonth - 1;
  out.tm_mday = s.wDay;
  out.tm_hour = s.wHour;
  out.tm_min = s.wMinute;
  out.tm_sec = s.wSecond;
  out.tm_wday = s.wDayOfWeek;
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (s.wYear % 4 == 0 && s.wYear % 100 != 0) || s.wYear % 400 == 0;
  out.tm_yday = kDaysBefore[out.tm_mon] + s.wDay - 1 + (leap && s.wMonth > 2 ? 1 : 0);
  return out;
}

}  // namespace

// The system's time zone, as Windows programs see it (Settings, or the
// registry), with its rules for the year of t; the C runtime's own zone
// (msvcrt reading TZ) knows only US summer dates and nothing before 1970.
// When a step fails, the calendar is UTC's and the offset 0.
LocalTm LocalTimeOf(std::time_t t) {
  LocalTm out;
  long long since_1601 = static_cast<long long>(t) + kEpochDifference;
  if (since_1601 < 0) since_1601 = 0;  // FILETIME begins in 1601
  FILETIME utc_file = FileTimeOf(since_1601);
  SYSTEMTIME utc{};
  if (!FileTimeToSystemTime(&utc_file, &utc)) return out;
  out.fields = Calendar(utc);

  // The zone's rules for that year (they changed over time), and the
  // conversion with them. (SystemTimeToTzSpecificLocalTimeEx does both in
  // one call, but wine lacks it.)
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  TIME_ZONE_INFORMATION zone{};
  if (GetDynamicTimeZoneInformation(&dynamic) == TIME_ZONE_ID_INVALID ||
      !GetTimeZoneInformationForYear(utc.wYear, &dynamic, &zone)) {
    return out;
  }
  SYSTEMTIME local{};
  FILETIME local_file{};
  if (!SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) ||
      !SystemTimeToFileTime(&local, &local_file)) {
    return out;
  }
  out.fields = Calendar(local);
  out.utc_offset_seconds = static_cast<long>(SecondsOf(local_file) - since_1601);
  // Summer time when the offset differs from the zone's standard one.
  long standard = -60L * (zone.Bias + zone.StandardBias);
  out.fields.tm_isdst = out.utc_offset_seconds != standard ? 1 : 0;
  return out;
}

}  // namespace runsift::platform
