#pragma once

// Figures of repeated runs: each figure is printed as its median with the
// spread of the runs, in the "name: value unit" form that bench/run
// collects, for instance "logger line: 251 ns (min 247, max 262, 7 runs)";
// a ratio of paired runs as "logger/raw write: 1.21 x (min 1.18, max 1.25,
// 7 pairs)".

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
  size_t runs = 0;
};

// The median, minimum and maximum of the runs' values (zeros when empty).
inline Spread SpreadOf(std::vector<double> values) {
  Spread s;
  s.runs = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  return s;
}

// Prints "name: median unit (min a, max b, n runs)" with the given number
// of decimals.
inline void PrintSpread(const std::string& name, const Spread& s, const std::string& unit, int decimals = 0) {
  std::printf("%s: %.*f %s (min %.*f, max %.*f, %zu runs)\n", name.c_str(), decimals, s.median, unit.c_str(),
              decimals, s.min, decimals, s.max, s.runs);
}

// The ratios command[i] / anchor[i] of runs made in pairs: the i-th run of
// each side in the same round, the two taking turns at going first.
inline std::vector<double> PairRatios(const std::vector<double>& command, const std::vector<double>& anchor) {
  std::vector<double> ratios;
  for (size_t i = 0; i < command.size() && i < anchor.size(); ++i) ratios.push_back(command[i] / anchor[i]);
  return ratios;
}

// Prints "name: median x (min a, max b, n pairs)": bench/run shows such a
// line as a ratio of the command to its anchor, with the number of pairs.
inline void PrintRatio(const std::string& name, const Spread& s, int decimals = 2) {
  std::printf("%s: %.*f x (min %.*f, max %.*f, %zu pairs)\n", name.c_str(), decimals, s.median, decimals, s.min,
              decimals, s.max, s.runs);
}

}  // namespace bench
