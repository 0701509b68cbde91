# What scripts/test shows of the build and of CTest: only the news (a
# warning, an error, a failing test's output, the summary) and a short
# progress; the whole output goes to its log.
# shellcheck shell=bash

# build_news: the lines of a build's output (standard input) that are news:
# everything but the progress of the build tool (CMake's "[ 42%] Building
# ...", "Built target ...", ninja's "[12/80] ...") and make's directory
# changes. A clean build has none.
build_news() {
  grep -Ev -e '^\[ *[0-9]+(%|/[0-9]+)\] ' -e '^(Consolidate compiler generated dependencies|Scanning dependencies) of target ' \
    -e '^g?make(\[[0-9]+\])?: (Entering|Leaving) directory ' || true
}

# configure_news: the lines of CMake's configuring output (standard input)
# that are news: not its status lines nor the preset's variables.
configure_news() {
  grep -Ev -e '^(-- |Preset (CMake|environment) variables:$|  [A-Za-z_][A-Za-z0-9_]*=|$)' || true
}

# ctest_digest LIVE: CTest's output (standard input) as a few lines: the
# progress (LIVE=1: one line rewritten after each test, for a terminal;
# else a line at each quarter), every failing test's result line with its
# output in full, and the summary, with the skipped tests as a count (the
# log lists them) and without the label times.
ctest_digest() {
  awk -v live="$1" '
    function progress(force) {
      if (total == 0) return
      text = sprintf("  tests: %d/%d done, %d failed", done, total, failed)
      if (live) { printf "\r%s", text; shown = 1; fflush() }
      else if (force || done * 4 >= mark * total) {
        print text; fflush()
        while (done * 4 >= mark * total) mark++
      }
    }
    function say(line) {
      if (shown) { printf "\n"; shown = 0 }
      print line; fflush()
      blank = line == ""
    }
    BEGIN { mark = 1 }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      infail = 0
      split($1, of, "/"); total = of[2]; done++
      # A failure counts in the progress before its line and output show.
      infail = $0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/
      failed += infail
      progress(0)
      if (infail) say($0)
      next
    }
    /^ +Start +[0-9]+: / { infail = 0; next }
    /^[0-9]+% tests passed/ { summary = 1; infail = 0; if (!blank) say(""); say($0); next }
    summary && /^Label Time Summary:/ { block = "labels"; next }
    summary && /^The following tests did not run:/ { block = "skipped"; next }
    summary && block == "labels" && !/^$/ { next }
    summary && block == "skipped" && /^[ \t]/ { skipped++; next }
    summary && /^$/ { block = ""; next }
    summary { block = ""; say($0); next }
    infail { say($0); next }
    /^Test project / || /^$/ { next }
    { say($0) }
    END {
      if (shown) printf "\n"
      if (skipped) printf "%d tests skipped (the log lists them and why)\n", skipped
    }'
}
