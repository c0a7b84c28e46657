/*
 * Finds the rows of a float matrix nearest to a query by computing the squared Euclidean distance
 * to each row, with no index. nearest_rows cuts the matrix into contiguous parts and hands them to
 * parallel_for, which shares them between the calling thread and a process-wide pool. Within a
 * part, distances come in blocks from a kernel chosen once for the CPU, and a bounded heap keeps
 * the best k. The unsorted part results are then merged and ordered by hit_before, the same order
 * the heaps use.
 */
#include "vectordb/l2_scan.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>

namespace kavi::vectordb {

// A strict total order over distinct rows: smaller distance first, equal distances by lower row,
// NaN after all numbers. NaN is settled before the distances are compared, since a NaN comparison
// would break the ordering that the heap and sort rely on. Hits (1.0, row 5), (NaN, row 0), (1.0,
// row 2) come out as rows 2, 5, 0.
bool hit_before(const ScanHit& a, const ScanHit& b) {
  bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
  if (an != bn) return bn;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.row < b.row;
}

namespace {

float l2_scalar(const float* a, const float* q, std::size_t dim) {
  float s = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    float d = a[i] - q[i];
    s += d * d;
  }
  return s;
}

__attribute__((target("avx2,fma"))) void rows_avx2(const float* m, std::size_t rows, std::size_t dim, const float* q,
                                                   float* out) {
  // Rounds dim down to a multiple of 32. For dim 108 the main loop covers 96 floats, the 8-wide
  // loop 8 more, and the scalar loop the last 4.
  const std::size_t body = dim & ~std::size_t{31};
  for (std::size_t r = 0; r < rows; ++r) {
    const float* a = m + r * dim;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i < body; i += 32) {
      __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(q + i));
      __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(q + i + 8));
      __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(q + i + 16));
      __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(q + i + 24));
      s0 = _mm256_fmadd_ps(d0, d0, s0);
      s1 = _mm256_fmadd_ps(d1, d1, s1);
      s2 = _mm256_fmadd_ps(d2, d2, s2);
      s3 = _mm256_fmadd_ps(d3, d3, s3);
    }
    for (; i + 8 <= dim; i += 8) {
      __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(q + i));
      s0 = _mm256_fmadd_ps(d, d, s0);
    }
    __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
    // Folds eight lanes to four, then two, then one. Float addition is rounded, so this order of
    // summing can differ from the scalar kernel in the last bits.
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    float total = _mm_cvtss_f32(h);
    for (; i < dim; ++i) {
      float d = a[i] - q[i];
      total += d * d;
    }
    out[r] = total;
  }
}

__attribute__((target("avx512f"))) void rows_avx512(const float* m, std::size_t rows, std::size_t dim,
                                                    const float* q, float* out) {
  const std::size_t body = dim & ~std::size_t{63};
  for (std::size_t r = 0; r < rows; ++r) {
    const float* a = m + r * dim;
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i < body; i += 64) {
      __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(q + i));
      __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(q + i + 16));
      __m512 d2 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(q + i + 32));
      __m512 d3 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(q + i + 48));
      s0 = _mm512_fmadd_ps(d0, d0, s0);
      s1 = _mm512_fmadd_ps(d1, d1, s1);
      s2 = _mm512_fmadd_ps(d2, d2, s2);
      s3 = _mm512_fmadd_ps(d3, d3, s3);
    }
    for (; i < dim; i += 16) {
      // The tail is read under a mask, so no load passes the row's end.
      std::size_t left = dim - i;
      // The full-mask case also keeps the shift below 16; left can reach 63 here, and shifting a
      // 32-bit value that far is undefined. With dim 100 the tail runs at 64 and 80 with full
      // masks, then at 96 with mask 0xF. Masked-off lanes are zero on both sides and add nothing.
      __mmask16 k = left >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
      __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(k, a + i), _mm512_maskz_loadu_ps(k, q + i));
      s0 = _mm512_fmadd_ps(d, d, s0);
    }
    // Reduced by hand: GCC 12 warns falsely inside _mm512_reduce_add_ps at -O2.
    __m512 s = _mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3));
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, s);
    float total = 0;
    for (float x : lanes) total += x;
    out[r] = total;
  }
}

using RowsFn = void (*)(const float*, std::size_t, std::size_t, const float*, float*);

void rows_scalar(const float* m, std::size_t rows, std::size_t dim, const float* q, float* out) {
  for (std::size_t r = 0; r < rows; ++r) out[r] = l2_scalar(m + r * dim, q, dim);
}

// Tries the widest kernel first. FMA is tested separately because it is its own CPU feature and
// rows_avx2 uses both; running a kernel the CPU lacks would raise an illegal instruction.
RowsFn pick_kernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return rows_avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return rows_avx2;
  return rows_scalar;
}

// Scan threads live for the process; a scan hands out parts through an atomic counter, and the
// calling thread always works too, so a scan finishes even when every helper is busy.
class ScanPool {
 public:
  explicit ScanPool(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~ScanPool() {
    {
      // The flag changes under the lock so that a helper between testing its wait condition and
      // going to sleep can't miss the wake-up.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::size_t helpers() const { return threads_.size(); }

  // Runs fn for indices 0 to n-1 and returns only when all are done and no helper still holds the
  // job. That wait is what lets the job keep a bare pointer to the caller's fn.
  void run(std::size_t n, std::size_t want_helpers, const std::function<void(std::size_t)>& fn) {
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->n = n;
    job->slots = want_helpers;
    if (want_helpers > 0) {
      {
        std::lock_guard lk(mu_);
        queue_.push_back(job);
      }
      for (std::size_t i = 0; i < want_helpers; ++i) cv_.notify_one();
    }
    work(*job);
    {
      // Taking the job off the queue ends joining: helpers join under this same mutex, so
      // afterwards active can only fall. Without it, a late helper could join after the wait below
      // had passed.
      std::lock_guard lk(mu_);
      auto it = std::find(queue_.begin(), queue_.end(), job);
      if (it != queue_.end()) queue_.erase(it);
    }
    std::unique_lock lk(job->mu);
    job->cv.wait(lk, [&] { return job->done == job->n && job->active == 0; });
  }

 private:
  struct Job {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::size_t slots = 0;  // helpers that may still join
    // Next index to hand out; it runs past n as workers find nothing left.
    std::atomic<std::size_t> next{0};
    // Finished indices; like active, guarded by mu, while slots is guarded by the pool's mutex.
    std::size_t done = 0;
    std::size_t active = 0;
    std::mutex mu;
    std::condition_variable cv;
  };

  static void work(Job& job) {
    // Counted locally and added once, so the job's mutex is taken once per worker rather than once
    // per index.
    std::size_t finished = 0;
    for (std::size_t i; (i = job.next.fetch_add(1)) < job.n;) {
      (*job.fn)(i);
      ++finished;
    }
    std::lock_guard lk(job.mu);
    job.done += finished;
    if (job.done == job.n) job.cv.notify_all();
  }

  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        job = queue_.front();
        // A job stays at the front until its last slot is taken or its indices run out, so several
        // helpers can join it. With 3 slots, the third helper removes it, which also keeps slots
        // from dropping below zero.
        if (--job->slots == 0 || job->next.load() >= job->n) queue_.pop_front();
        // Locks nest as pool mutex, then job mutex. Raising active before the pool mutex is
        // released means run sees this helper once it has dequeued the job.
        std::lock_guard jl(job->mu);
        ++job->active;
      }
      work(*job);
      std::lock_guard jl(job->mu);
      --job->active;
      job->cv.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

ScanPool& pool() {
  // One helper fewer than the hardware threads, as the caller works too; at least one even when
  // the count is reported as 0.
  static ScanPool p(std::max<std::size_t>(std::thread::hardware_concurrency(), 2) - 1);
  return p;
}

}  // namespace

void squared_l2_rows(const float* matrix, std::size_t rows, std::size_t dim, const float* query, float* out) {
  static const RowsFn kernel = pick_kernel();
  kernel(matrix, rows, dim, query, out);
}

std::size_t default_scan_threads() {
  std::size_t hw = std::max<unsigned>(std::thread::hardware_concurrency(), 1);
  return std::min<std::size_t>(hw, 8);
}

void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  // The caller takes one share, hence the two subtractions. With n = 5, threads = 8 and 7 pool
  // helpers, 4 helpers are asked for. Here threads = 0 means serial, unlike in nearest_rows, where
  // it picks the default.
  std::size_t helpers = std::min({threads > 0 ? threads - 1 : 0, n - 1, pool().helpers()});
  if (helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  pool().run(n, helpers, fn);
}

std::vector<ScanHit> nearest_rows(const float* matrix, std::size_t rows, std::size_t dim, const float* query,
                                  std::uint64_t k64, std::size_t threads) {
  if (rows == 0 || k64 == 0) return {};
  const std::size_t k = k64 < rows ? static_cast<std::size_t>(k64) : rows;
  if (threads == 0) threads = default_scan_threads();
  // Parts of at least ~1 MiB of floats keep the hand-out cost negligible.
  const std::size_t min_rows = std::max<std::size_t>(1, (256 * 1024) / std::max<std::size_t>(dim, 1));
  // Up to four parts per thread, so a slow thread holds up less work. For 10000 rows of dim 768
  // and 8 threads, min_rows is 341, giving 29 parts of 345 rows, the last with 340.
  std::size_t parts = std::clamp<std::size_t>(rows / min_rows, 1, threads * 4);
  const std::size_t per = (rows + parts - 1) / parts;
  // Rounding per up can leave fewer parts than planned: 10 rows in 8 parts gives per = 2, so 5
  // parts. Without this, a later part would begin past the end and end - begin would wrap around.
  parts = (rows + per - 1) / per;

  std::vector<std::vector<ScanHit>> found(parts);
  parallel_for(parts, threads, [&](std::size_t p) {
    const std::size_t begin = p * per, end = std::min(rows, begin + per);
    // Each part keeps a full k, since all of the nearest rows may lie in one part. Parts write to
    // separate slots of found, so no lock is needed.
    NearestKeeper keeper(k);
    keeper.offer(matrix + begin * dim, end - begin, dim, query, begin);
    found[p] = keeper.take();
  });
  return merge_nearest(std::move(found), k);
}

// Keeps the k_ best hits with the worst at the front, so one comparison rejects most poor
// candidates once full. With k_ = 2 and distances 5, 3, 4, the 4 replaces the 5. The k_ > 0 test
// guards front() on an empty heap.
void NearestKeeper::keep(const ScanHit& h) {
  auto worse_on_top = [](const ScanHit& a, const ScanHit& b) { return hit_before(a, b); };
  if (heap_.size() < k_) {
    heap_.push_back(h);
    std::push_heap(heap_.begin(), heap_.end(), worse_on_top);
  } else if (k_ > 0 && hit_before(h, heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), worse_on_top);
    heap_.back() = h;
    std::push_heap(heap_.begin(), heap_.end(), worse_on_top);
  }
}

// first_row is the matrix-wide number of rows[0], so hits from different parts carry comparable
// row numbers.
void NearestKeeper::offer(const float* rows, std::size_t n, std::size_t dim, const float* query,
                          std::size_t first_row) {
  constexpr std::size_t kBlock = 256;
  float dist[kBlock];
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t m = std::min(kBlock, n - b);
    squared_l2_rows(rows + b * dim, m, dim, query, dist);
    for (std::size_t i = 0; i < m; ++i) keep(ScanHit{first_row + b + i, dist[i]});
  }
}

// Hands over the hits in heap order, not sorted, and leaves the keeper empty.
std::vector<ScanHit> NearestKeeper::take() {
  std::vector<ScanHit> out;
  out.swap(heap_);
  return out;
}

// Sorts only the first k places. The result is right only if each part holds its own k best, or
// all its rows when it has fewer.
std::vector<ScanHit> merge_nearest(std::vector<std::vector<ScanHit>> parts, std::size_t k) {
  std::vector<ScanHit> all;
  for (auto& f : parts) all.insert(all.end(), f.begin(), f.end());
  std::size_t take = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take), all.end(), hit_before);
  all.resize(take);
  return all;
}

}  // namespace kavi::vectordb
