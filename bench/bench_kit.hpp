// What the native benchmarks share: the tiny sizes of a smoke run (KAVI_BENCH_SMOKE=1, which only
// checks that the benchmark still runs end to end) and the one line per figure that the
// performance table is written from.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kavi::bench {

inline bool smoke() {
  const char* s = std::getenv("KAVI_BENCH_SMOKE");
  return s && *s && *s != '0';
}

/** `full` in a measuring run, `tiny` in a smoke run. */
template <class T>
T sized(T full, T tiny) {
  return smoke() ? tiny : full;
}

/** One figure: our time over the peer's doing the same work in the same run. `target` reads as
 * "<= 1.5" or ">= 0.8" (a ratio), or "none". */
inline void figure(const char* name, double ratio, const char* peer, const char* target) {
  std::printf("[figure] %s = %.3f× | peer: %s | target: %s\n", name, ratio, peer, target);
  std::fflush(stdout);
}

}  // namespace kavi::bench
