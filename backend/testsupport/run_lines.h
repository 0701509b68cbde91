#pragma once

// The lines every run of the built command writes before it turns to the
// test instances, as WithoutTime shows them: for the helpers that find
// their place in a run's output or expect them whole.

#include <string>
#include <vector>

#include "testsupport/process.h"

namespace testsupport {

// The process logger's first two lines, when no VictoriaLogs URL is set.
inline const std::vector<std::string> kLoggerStartLines = {"msg=\"Text structured logger initialized\"",
                                                           "msg=\"VictoriaLogs disabled\""};

// The loader's last line once every setting passed its checks.
inline const std::string kSettingsLoadedLine = "msg=\"Environment variables loaded successfully!\"";

// The lines of r's output after the first kSettingsLoadedLine, without
// their time field; none when the run never wrote that line.
inline std::vector<std::string> LinesAfterLoading(const RunResult& r) {
  std::vector<std::string> after;
  bool loaded = false;
  for (const std::string& line : Lines(r.out)) {
    std::string text = WithoutTime(line);
    if (loaded) after.push_back(text);
    loaded = loaded || text == kSettingsLoadedLine;
  }
  return after;
}

// The lines of the first stage, which empties the cache.
inline const std::vector<std::string> kValkeyStageLines = {"msg=\"resetting Valkey\"", "msg=\"Valkey reset complete\""};

// The lines of the second stage for the metadata database db: its start
// and its end.
inline std::vector<std::string> MetadataStageLines(const std::string& db) {
  return {"msg=\"resetting metadata DB\" db=" + db, "msg=\"metadata DB reset complete\" db=" + db};
}

}  // namespace testsupport
