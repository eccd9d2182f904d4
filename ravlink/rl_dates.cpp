// Dates and times: day numbers, ISO texts, the forms of the date and time
// types, and the date and time value classes.
#include "rl_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>


using namespace ravlink_detail;

namespace ravlink_detail {

// ---- dates ----------------------------------------------------------------

int32_t packDay(int y, int m, int d) {
  int a = (14 - m) / 12;
  int64_t y2 = int64_t(y) + 4800 - a;
  int m2 = m + 12 * a - 3;
  return int32_t(d + (153 * m2 + 2) / 5 + 365 * y2 + y2 / 4 - y2 / 100 + y2 / 400 - 32045);
}

void unpackDay(int32_t day, int* y, int* m, int* d) {
  int64_t a = int64_t(day) + 32044;
  int64_t b = (4 * a + 3) / 146097;
  int64_t c = a - 146097 * b / 4;
  int64_t dd = (4 * c + 3) / 1461;
  int64_t e = c - 1461 * dd / 4;
  int64_t mm = (5 * e + 2) / 153;
  *d = int(e - (153 * mm + 2) / 5 + 1);
  *m = int(mm + 3 - 12 * (mm / 10));
  *y = int(100 * b + dd - 4800 + mm / 10);
}

static bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool validDate(int y, int m, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  int limit = days[m - 1] + (m == 2 && leapYear(y) ? 1 : 0);
  return d <= limit;
}

static bool validTime(int h, int mi, int s, int ms) {
  return h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60 && ms >= 0 && ms < 1000;
}

std::string isoDateTime(const ZVDateTime& v) {
  int y, m, d;
  unpackDay(v.GetDate(), &y, &m, &d);
  char buf[64];
  int ms = v.GetMilliseconds();
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, m, d, ms / 3600000, ms / 60000 % 60,
           ms / 1000 % 60, ms % 1000);
  return buf;
}

std::string isoDate(int32_t day) {
  int y, m, d;
  unpackDay(day, &y, &m, &d);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

std::string isoTime(int32_t ms) {
  char buf[32];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return buf;
}

// Digit runs of a text, with an am/pm marker.
struct Digits {
  std::vector<std::string> runs;
  int meridiem = 0;   // 1 am, 2 pm
  bool timed = false;  // a ':' joined two runs: the text holds a time of day
};

static bool isDigit(char c) { return c >= '0' && c <= '9'; }

static bool endsWithNoCase(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) != tail[i]) return false;
  return true;
}

// The am/pm marker that ends a time, taken off the text.
static int takeMeridiem(std::string_view* text) {
  for (int marker : {1, 2}) {
    if (!endsWithNoCase(*text, marker == 1 ? "am" : "pm")) continue;
    text->remove_suffix(2);
    while (!text->empty() && text->back() == ' ') text->remove_suffix(1);
    return marker;
  }
  return 0;
}

// Zones in use lie within 14 hours of UTC, their minutes within 59.
static bool zoneInRange(std::string_view zone) {
  int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  int minutes = zone.size() == 3 ? 0 : (zone[zone.size() - 2] - '0') * 10 + (zone[zone.size() - 1] - '0');
  return minutes <= 59 && hours * 60 + minutes <= 14 * 60;
}

// The zone that ends a time ("Z", "+hh", "+hhmm", "+hh:mm" or the same with
// "-"), taken off the text. The engine keeps no zones: a time is stored as
// written, whatever zone it names, as it always was for "Z". False for a
// zone no place has ("+99:99"): the time naming it is refused, never read
// with the zone's digits as its seconds or fraction.
static bool takeZone(std::string_view* text) {
  std::string_view t = *text;
  if (t.find(':') == std::string_view::npos) {
    // Only a time carries a zone; a date alone may end in "Z", as the
    // JSON-RPC application reads one ("2024-01-02Z"), so a read is taken back.
    if (t.size() > 1 && isDigit(t[t.size() - 2]) && endsWithNoCase(t, "z")) text->remove_suffix(1);
    return true;
  }
  if (endsWithNoCase(t, "z")) {
    text->remove_suffix(1);
    return true;
  }
  for (size_t length : {size_t(6), size_t(5), size_t(3)}) {
    if (t.size() <= length) continue;
    std::string_view zone = t.substr(t.size() - length);
    bool shaped = (zone[0] == '+' || zone[0] == '-') && isDigit(zone[1]) && isDigit(zone[2]) &&
                  (length == 3 || (length == 5 && isDigit(zone[3]) && isDigit(zone[4])) ||
                   (length == 6 && zone[3] == ':' && isDigit(zone[4]) && isDigit(zone[5])));
    if (shaped && isDigit(t[t.size() - length - 1])) {
      text->remove_suffix(length);
      return zoneInRange(zone);
    }
  }
  return true;
}

// The digit runs of a whole date, time or both: runs joined by one
// separator each (or by blanks), ending in an am/pm marker or a zone at
// most. Anything else in the text (a word, a semicolon, a second date)
// leaves no runs: a reader that skipped it would store part of what was
// sent and answer success.
static Digits digitRuns(const std::string& whole) {
  Digits out;
  std::string_view text(whole);
  while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  out.meridiem = takeMeridiem(&text);
  if (!out.meridiem && !takeZone(&text)) return {};
  std::vector<std::string> runs;
  size_t i = 0;
  bool inTime = false;  // past a ':': only ':' and the fraction's '.' join what follows
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i == start) return {};  // a separator that follows no digits
    runs.emplace_back(text.substr(start, i - start));
    if (i == text.size()) break;
    if (inTime && text[i] != ':' && text[i] != '.') return {};  // "10:00-05", "10:00:00-99 pm"
    if (text[i] == ' ') {
      while (i < text.size() && text[i] == ' ') ++i;
    } else if (std::string_view("-/.:T").find(text[i]) != std::string_view::npos) {
      inTime = inTime || text[i] == ':';
      ++i;
    } else {
      return {};
    }
    if (i == text.size()) return {};  // a separator that leads to no digits
  }
  out.runs = std::move(runs);
  out.timed = inTime;
  return out;
}

static int num(const std::string& s) { return s.size() > 9 ? -1 : atoi(s.c_str()); }

static int fullYear(const std::string& s) {
  int y = num(s);
  if (s.size() <= 2) y += y < 50 ? 2000 : 1900;
  return y;
}

// ISO forms: "YYYY-MM-DD", "YYYY-MM-DD hh:mm[:ss[.ttt]]", "hh:mm[:ss[.ttt]]".
// The date is its ten characters as written: digits and two '-' at their
// places (a number reader would also take a sign or blanks in them, and
// "+202-01-04" or "2024- 1- 4" would be stored as dates).
static bool parseIsoDate(const std::string& t, int32_t* day) {
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return false;
  for (size_t at : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!isDigit(t[at])) return false;
  const int y = num(t.substr(0, 4)), m = num(t.substr(5, 2)), d = num(t.substr(8, 2));
  if (!validDate(y, m, d)) return false;
  *day = packDay(y, m, d);
  return true;
}

static bool parseTimeRuns(const Digits& dg, int timeType, int32_t* ms) {
  int h = 0, mi = 0, s = 0, t = 0;
  const auto& r = dg.runs;
  if (r.empty()) return false;
  if (r.size() == 1 && (r[0].size() == 4 || timeType == 5)) {
    if (r[0].size() != 4) return false;
    h = num(r[0].substr(0, 2));
    mi = num(r[0].substr(2, 2));
  } else {
    if (r.size() < 2 || r.size() > 4) return false;
    h = num(r[0]);
    mi = num(r[1]);
    if (r.size() > 2) s = num(r[2]);
    if (r.size() > 3) {
      // Digits past the milliseconds are kept only when they are zeros:
      // cut off, the time stored would not be the one sent.
      if (r[3].find_first_not_of('0', 3) != std::string::npos) return false;
      std::string frac = r[3].substr(0, 3);
      while (frac.size() < 3) frac += '0';
      t = num(frac);
    }
  }
  if (dg.meridiem) {
    if (h < 1 || h > 12) return false;
    if (dg.meridiem == 1 && h == 12) h = 0;
    if (dg.meridiem == 2 && h < 12) h += 12;
  }
  if (!validTime(h, mi, s, t)) return false;
  *ms = ((h * 60 + mi) * 60 + s) * 1000 + t;
  return true;
}

static bool parseDateRuns(const Digits& dg, int dateType, int32_t* day) {
  // A time of day ("03:04:05", "03/04/05 pm") is no date: read as one it
  // would be a day of some year, stored and answered as success.
  if (dg.timed || dg.meridiem) return false;
  const auto& r = dg.runs;
  int y = 0, m = 0, d = 0;
  if (r.size() == 1) {
    const std::string& s = r[0];
    if (s.size() == 8)
      y = num(s.substr(0, 4)), m = num(s.substr(4, 2)), d = num(s.substr(6, 2));
    else if (s.size() == 6)
      y = fullYear(s.substr(0, 2)), m = num(s.substr(2, 2)), d = num(s.substr(4, 2));
    else
      return false;
  } else if (r.size() == 3) {
    switch (dateType) {
      case 3:
      case 4:
        d = num(r[0]), m = num(r[1]), y = fullYear(r[2]);
        break;
      case 5:
      case 6:
        y = fullYear(r[0]), m = num(r[1]), d = num(r[2]);
        break;
      default:
        m = num(r[0]), d = num(r[1]), y = fullYear(r[2]);
        break;
    }
    if (r[0].size() == 4) y = num(r[0]), m = num(r[1]), d = num(r[2]);  // year first is unambiguous
  } else {
    return false;
  }
  if (!validDate(y, m, d)) return false;
  *day = packDay(y, m, d);
  return true;
}

bool parseDateText(const std::string& text, int dateType, int32_t* day) {
  return parseDateRuns(digitRuns(text), dateType, day);
}

bool parseTimeText(const std::string& text, int timeType, int32_t* ms) {
  return parseTimeRuns(digitRuns(text), timeType, ms);
}

bool parseIso(const std::string& text, ZVDateTime* out) {
  int32_t day = 0, ms = 0;
  if (parseIsoDate(text, &day)) {
    if (text.size() > 10) {
      if (text[10] != ' ' && text[10] != 'T') return false;
      if (!parseTimeRuns(digitRuns(text.substr(11)), 3, &ms)) return false;
    }
    *out = ZVDateTime(day, ms);
    return true;
  }
  if (text.size() >= 5 && text[2] == ':' && parseTimeRuns(digitRuns(text), 3, &ms)) {
    *out = ZVDateTime(0, ms);
    return true;
  }
  return false;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string formatDate(int32_t day, int dateType) {
  int y, m, d;
  unpackDay(day, &y, &m, &d);
  char buf[32];
  switch (dateType) {
    case 2:
      snprintf(buf, sizeof buf, "%02d/%02d/%02d", m, d, y % 100);
      break;
    case 3:
      snprintf(buf, sizeof buf, "%02d/%02d/%04d", d, m, y);
      break;
    case 4:
      snprintf(buf, sizeof buf, "%02d/%02d/%02d", d, m, y % 100);
      break;
    case 5:
      snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
      break;
    case 6:
      snprintf(buf, sizeof buf, "%02d%02d%02d", y % 100, m, d);
      break;
    default:
      snprintf(buf, sizeof buf, "%02d/%02d/%04d", m, d, y);
      break;
  }
  return buf;
}

std::string formatTime(int32_t ms, int timeType) {
  int h = ms / 3600000, mi = ms / 60000 % 60, s = ms / 1000 % 60, t = ms % 1000;
  int h12 = h % 12 == 0 ? 12 : h % 12;
  const char* ap = h < 12 ? "am" : "pm";
  char buf[32];
  switch (timeType) {
    case 1:
      snprintf(buf, sizeof buf, "%02d:%02d:%02d %s", h12, mi, s, ap);
      break;
    case 2:
      snprintf(buf, sizeof buf, "%02d:%02d %s", h12, mi, ap);
      break;
    case 4:
      snprintf(buf, sizeof buf, "%02d:%02d", h, mi);
      break;
    case 5:
      snprintf(buf, sizeof buf, "%02d%02d", h, mi);
      break;
    case 10:
    case 11:
      snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", h, mi, s, t);
      break;
    default:
      snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s);
      break;
  }
  return buf;
}

}  // namespace ravlink_detail

// ---- value classes ------------------------------------------------------------

ZVDate ZVDate::Pack(int year, int month, int day) {
  if (!validDate(year, month, day)) fail(RL_BAD_VALUE, "Invalid date");
  return ZVDate(packDay(year, month, day));
}

void ZVDate::Unpack(int* year, int* month, int* day) const { unpackDay(day_, year, month, day); }

std::string ZVDate::DateToString(int dateType) const { return formatDate(day_, dateType); }

ZVTime ZVTime::Pack(int hour, int minute, int second, int millisecond) {
  if (!validTime(hour, minute, second, millisecond)) fail(RL_BAD_VALUE, "Invalid time");
  return ZVTime(((hour * 60 + minute) * 60 + second) * 1000 + millisecond);
}

std::string ZVTime::TimeToString(int timeType) const { return formatTime(ms_, timeType); }

ZVDateTime ZVDateTime::CurrentDateTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t secs = ts.tv_sec;
  int32_t day = int32_t(2440588 + secs / 86400);
  int32_t ms = int32_t((secs % 86400) * 1000 + ts.tv_nsec / 1000000);
  return ZVDateTime(day, ms);
}

void ZVDateTime::Pack(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  if (!validDate(year, month, day) || !validTime(hour, minute, second, millisecond))
    fail(RL_BAD_VALUE, "Invalid date and time");
  day_ = packDay(year, month, day);
  ms_ = ((hour * 60 + minute) * 60 + second) * 1000 + millisecond;
}

void ZVDateTime::SetDateTime(int32_t day, int32_t secondsOfDay) {
  // Seconds outside one day move the date, so callers may subtract freely.
  int64_t s = secondsOfDay;
  int64_t d = day + (s >= 0 ? s / 86400 : -((-s + 86399) / 86400));
  s -= (d - day) * 86400;
  day_ = int32_t(d);
  ms_ = int32_t(s * 1000);
}

int ZVDateTime::GetYear() const {
  int y, m, d;
  unpackDay(day_, &y, &m, &d);
  return y;
}
int ZVDateTime::GetMonth() const {
  int y, m, d;
  unpackDay(day_, &y, &m, &d);
  return m;
}
int ZVDateTime::GetDay() const {
  int y, m, d;
  unpackDay(day_, &y, &m, &d);
  return d;
}
int ZVDateTime::GetDayOfYear() const { return day_ - packDay(GetYear(), 1, 1) + 1; }

std::string ZVDateTime::DateTimeToString(int dateType, int timeType) const {
  return formatDate(day_, dateType) + " " + formatTime(ms_, timeType);
}
