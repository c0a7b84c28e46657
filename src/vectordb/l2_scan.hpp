// Exact nearest-neighbour search: squared Euclidean distance from a query to every row of a
// row-major float matrix, computed with the widest SIMD the processor has and split over a
// small pool of scan threads, keeping the k nearest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kavi::vectordb {

struct ScanHit {
  std::size_t row = 0;
  float distance = 0;
};

// Nearest first; equal distances in row order; NaN distances after every number.
bool hit_before(const ScanHit& a, const ScanHit& b);

// Squared distances of `rows` rows of `dim` floats to `query`, written to out[0..rows).
void squared_l2_rows(const float* matrix, std::size_t rows, std::size_t dim, const float* query, float* out);

// Keeps the k nearest of the rows offered to it, by hit_before; one per thread of a scan.
class NearestKeeper {
 public:
  explicit NearestKeeper(std::size_t k) : k_(k) {}
  // Scores rows [first_row, first_row + n) of `dim` floats, laid out from `rows`, against `query`.
  void offer(const float* rows, std::size_t n, std::size_t dim, const float* query, std::size_t first_row);
  // The kept hits, in no particular order; the keeper is empty afterwards.
  std::vector<ScanHit> take();

 private:
  void keep(const ScanHit& h);
  std::size_t k_;
  std::vector<ScanHit> heap_;  // the worst kept hit on top
};

// The k nearest of several keepers' hits, ordered by hit_before.
std::vector<ScanHit> merge_nearest(std::vector<std::vector<ScanHit>> parts, std::size_t k);

// The min(k, rows) nearest rows, ordered by hit_before. `threads` 0 means the default.
std::vector<ScanHit> nearest_rows(const float* matrix, std::size_t rows, std::size_t dim, const float* query,
                                  std::uint64_t k, std::size_t threads = 0);

// How many threads a scan uses by default (the caller's thread included).
std::size_t default_scan_threads();

// Runs fn(0..n) on up to `threads` threads, the caller's among them; returns when all ran.
void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& fn);

}  // namespace kavi::vectordb
