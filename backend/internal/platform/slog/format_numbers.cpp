/*
 * Turns numbers, durations and times into text, for a std::string or a LineBuffer alike. Times go
 * through civilOf, which shifts them into their own zone and splits them into fields;
 * appendDateTime and appendZone then write those fields with AppendPadded. The template bodies
 * live here and not in the header, so other source files link against the explicit instantiations
 * at the end, and a further output type needs its own lines there.
 */
#include <charconv>
#include <cmath>
#include <string_view>

#include "internal/platform/slog/format.h"

namespace platform::slog {

// Written out by hand: time fields are formatted on every line.
template <class Out>
void AppendPadded(Out& out, long v, int width) {
  // Digits are filled in from the end, w being the index of the first one written. The width must
  // stay within the array, sign included; the callers here ask for at most 9.
  char buf[24];
  int w = sizeof buf;
  bool negative = v < 0;
  // Negating in unsigned arithmetic wraps, so the smallest long works too, where -v would
  // overflow.
  unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    buf[--w] = char('0' + u % 10);
    u /= 10;
  } while (u > 0);
  while (int(sizeof buf) - w < width) buf[--w] = '0';
  if (negative) buf[--w] = '-';
  Put(out, std::string_view(buf + w, sizeof buf - size_t(w)));
}

namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  long nanos;
};

Civil civilOf(const Time& t) {
  using namespace std::chrono;
  auto local = t.utc + seconds(t.offsetSeconds);
  // Rounding down, not towards zero, keeps rest non-negative before 1970: half a second before the
  // epoch is day -1 at 23:59:59.5.
  auto day = floor<days>(local);
  year_month_day ymd(day);
  auto rest = local - day;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return Civil{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(h.count()),
               unsigned(m.count()), unsigned(s.count()), static_cast<long>(rest.count())};
}

// Appends year, month and day with dateSep between them, then middle, then
// hours, minutes and seconds with colons.
template <class Out>
void appendDateTime(Out& out, const Civil& c, char dateSep, char middle) {
  AppendPadded(out, c.year, 4);
  Put(out, dateSep);
  AppendPadded(out, c.month, 2);
  Put(out, dateSep);
  AppendPadded(out, c.day, 2);
  Put(out, middle);
  AppendPadded(out, c.hour, 2);
  Put(out, ':');
  AppendPadded(out, c.minute, 2);
  Put(out, ':');
  AppendPadded(out, c.second, 2);
}

// "Z" for a zero offset, else +HH:MM or -HH:MM.
template <class Out>
void appendZone(Out& out, int offsetSeconds) {
  if (offsetSeconds == 0) {
    Put(out, 'Z');
    return;
  }
  Put(out, offsetSeconds < 0 ? '-' : '+');
  int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  // An offset of -19800 gives 05 and 30 after the minus sign; seconds in an offset are dropped.
  AppendPadded(out, off / 3600, 2);
  Put(out, ':');
  AppendPadded(out, (off / 60) % 60, 2);
}

}  // namespace

template <class Out>
void AppendFloat(Out& out, double f) {
  if (std::isnan(f)) { Put(out, "NaN"); return; }
  if (std::isinf(f)) { Put(out, f > 0 ? std::string_view("+Inf") : std::string_view("-Inf")); return; }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, size_t(sci.ptr - buf));
  int exp = 0;
  auto e = s.find('e');
  // from_chars accepts a minus sign but no plus, so a plus after the e is skipped.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (f != 0 && (exp < -4 || exp >= 6)) {
    Put(out, s);
    return;
  }
  // Only zero and exponents from -4 to 5 get here, so the fixed form is short and fits buf.
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  Put(out, std::string_view(buf, size_t(fixed.ptr - buf)));
}

// Builds the text backwards, smallest unit first, because each division yields the lowest digits
// first.
template <class Out>
void AppendDuration(Out& out, std::chrono::nanoseconds d) {
  char buf[40];
  int w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  // Writes the fraction of v/10^prec without trailing zeros (and without the
  // point when it is zero) and returns v/10^prec.
  auto frac = [&](uint64_t v, int prec) {
    // Stays true from the first non-zero digit on: 1500 with prec 3 drops two zeros, writes ".5"
    // and returns 1.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = char('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) buf[--w] = '0';
    for (; v > 0; v /= 10) buf[--w] = char('0' + v % 10);
  };
  constexpr uint64_t second = 1000000000;
  if (u < second) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      Put(out, "0s");
      return;
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two bytes go in reverse order, as the text grows towards the front.
      buf[--w] = '\xb5';  // µ, U+00B5, in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    integer(frac(u, prec));
  } else {
    buf[--w] = 's';
    // From here u counts whole seconds: 3723 leaves 3s, then 62 minutes leave 2m, then 1h.
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (n < 0) buf[--w] = '-';
  Put(out, std::string_view(buf + w, sizeof buf - size_t(w)));
}

template <class Out>
void AppendTimeMillis(Out& out, const Time& t) {
  Civil c = civilOf(t);
  appendDateTime(out, c, '-', 'T');
  Put(out, '.');
  AppendPadded(out, c.nanos / 1000000, 3);
  appendZone(out, t.offsetSeconds);
}

void AppendTimeNanos(std::string& out, const Time& t) {
  Civil c = civilOf(t);
  appendDateTime(out, c, '-', 'T');
  if (c.nanos != 0) {
    long nanos = c.nanos;
    int digits = 9;
    // Ends only because nanos is not zero. 50000000 becomes 5 with digits 2, and the padding
    // restores the leading zero: ".05".
    for (; nanos % 10 == 0; nanos /= 10) --digits;
    Put(out, '.');
    AppendPadded(out, nanos, digits);
  }
  appendZone(out, t.offsetSeconds);
}

void AppendClock(std::string& out, const Time& t) { appendDateTime(out, civilOf(t), '/', ' '); }

template void AppendPadded(std::string&, long, int);
template void AppendPadded(LineBuffer&, long, int);
template void AppendFloat(std::string&, double);
template void AppendFloat(LineBuffer&, double);
template void AppendDuration(std::string&, std::chrono::nanoseconds);
template void AppendDuration(LineBuffer&, std::chrono::nanoseconds);
template void AppendTimeMillis(std::string&, const Time&);
template void AppendTimeMillis(LineBuffer&, const Time&);

}  // namespace platform::slog
