#pragma once

// The JSON-lines form of queued log records, as the VictoriaLogs ingestion
// endpoint reads them: one object per record, each followed by a newline.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/slog/slog.h"

namespace logger {

// A record's own attributes, by key. Every value owns its text (see
// platform::slog::OwnedCopy), because the record is sent later, from
// another thread.
using AttrMap = std::map<std::string, platform::slog::Value>;

// One queued record. The time stamp is kept as an instant and written out
// when the record is encoded, so that queuing stays cheap.
struct LogEntry {
  std::chrono::sys_time<std::chrono::nanoseconds> time;
  std::string message;
  std::string level;
  AttrMap attrs;
};

// Appends entry as {"_time":...,"_msg":...,"level":...,"Attrs":{...}} and a
// newline. Attribute keys come out in byte order. Fails, leaving out with a
// partial line, on a value that JSON cannot hold (NaN or an infinity).
platform::Result<> AppendJsonLine(std::string& out, const LogEntry& entry);

// Appends s as a JSON string: \" \\ \n \r \t \b \f, \u00XX for the other
// control characters, \u003c \u003e \u0026 for < > &, \u2028 \u2029, and
// \ufffd for each byte that is not valid UTF-8.
void AppendJsonString(std::string& out, std::string_view s);

// Appends one attribute value: texts and other objects (errors, groups) as
// strings, integers, floats in the shortest exact form (exponent form below
// 1e-6 and from 1e21, as 1e-7 and 1e+21), booleans, durations as integer
// nanoseconds, times as RFC 3339 strings in their own zone.
platform::Result<> AppendJsonValue(std::string& out, const platform::slog::Value& v);

// Appends t in UTC as RFC 3339 with the fraction's trailing zeros removed
// (and the point too when nothing is left) and the zone "Z":
// 2025-03-07T13:05:09.5Z, 2025-03-07T13:05:09Z.
void AppendUtcTime(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace logger
