#include "vectordb/codec.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <lz4.h>
#include <zstd.h>

#include "vectordb/record_batch.hpp"

namespace kavi::vectordb::codec {

namespace {
constexpr unsigned char kRaw = 0;
constexpr unsigned char kPlanedLz4 = 1;
// Vectors are stored little-endian; this engine runs only where floats are.
static_assert(sizeof(float) == 4);
static_assert(std::endian::native == std::endian::little);
}  // namespace

bool compress_text(std::string_view text, std::string& frame) {
  if (text.size() < kTextCompressMin) return false;
  frame.resize(ZSTD_compressBound(text.size()));
  std::size_t n = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3);
  if (ZSTD_isError(n) || n >= text.size()) return false;
  frame.resize(n);
  return true;
}

std::string decompress_text(std::string_view frame) {
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (1ull << 31))
    throw Error("damaged text value");
  std::string out(static_cast<std::size_t>(size), '\0');
  // One context per thread, kept: a fresh one for every text (what ZSTD_decompress makes) set up
  // about a hundred KiB of tables each time, most of the cost of fetching a search's hit rows.
  thread_local std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) throw Error("out of memory");
  std::size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != out.size()) throw Error("damaged text value");
  return out;
}

std::string encode_vector(const float* values, std::size_t n) {
  const std::size_t bytes = n * 4;
  std::string out;
  if (n > 0 && bytes <= static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    std::vector<char> planes(bytes);
    const auto* src = reinterpret_cast<const unsigned char*>(values);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t b = 0; b < 4; ++b) planes[b * n + i] = static_cast<char>(src[i * 4 + b]);
    out.resize(1 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(bytes))));
    int c = LZ4_compress_default(planes.data(), out.data() + 1, static_cast<int>(bytes),
                                 static_cast<int>(out.size() - 1));
    if (c > 0 && static_cast<std::size_t>(c) + 8 < bytes) {
      out[0] = static_cast<char>(kPlanedLz4);
      out.resize(1 + static_cast<std::size_t>(c));
      return out;
    }
  }
  out.assign(1, static_cast<char>(kRaw));
  if (bytes > 0) out.append(reinterpret_cast<const char*>(values), bytes);
  return out;
}

void decode_vector(std::string_view blob, float* out, std::size_t n) {
  const std::size_t bytes = n * 4;
  if (blob.empty()) throw Error("damaged vector value");
  auto tag = static_cast<unsigned char>(blob[0]);
  if (tag == kRaw) {
    if (blob.size() != 1 + bytes)
      throw Error(fmt::format("stored vector has {} bytes, expected {}", blob.size() - 1, bytes));
    if (bytes > 0) std::memcpy(out, blob.data() + 1, bytes);
    return;
  }
  if (tag != kPlanedLz4) throw Error("damaged vector value");
  thread_local std::vector<char> planes;
  planes.resize(bytes);
  int got = LZ4_decompress_safe(blob.data() + 1, planes.data(), static_cast<int>(blob.size() - 1),
                                static_cast<int>(bytes));
  if (got < 0 || static_cast<std::size_t>(got) != bytes) throw Error("damaged vector value");
  // The four planes are woven back in one pass, a whole float at a time: writing them a plane at a
  // time scattered single bytes four apart, which cost more than the decompression.
  const auto* p0 = reinterpret_cast<const unsigned char*>(planes.data());
  const auto* p1 = p0 + n;
  const auto* p2 = p1 + n;
  const auto* p3 = p2 + n;
  std::size_t i = 0;
#ifdef __SSE2__
  // Sixteen floats a step: interleaving the planes' bytes pairwise, then the pairs, gives the
  // floats in order; byte by byte this weave cost as much as the decompression before it.
  for (; i + 16 <= n; i += 16) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + i));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + i));
    const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p3 + i));
    const __m128i lo01 = _mm_unpacklo_epi8(b0, b1), hi01 = _mm_unpackhi_epi8(b0, b1);
    const __m128i lo23 = _mm_unpacklo_epi8(b2, b3), hi23 = _mm_unpackhi_epi8(b2, b3);
    auto* dst = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(dst, _mm_unpacklo_epi16(lo01, lo23));
    _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(lo01, lo23));
    _mm_storeu_si128(dst + 2, _mm_unpacklo_epi16(hi01, hi23));
    _mm_storeu_si128(dst + 3, _mm_unpackhi_epi16(hi01, hi23));
  }
#endif
  for (; i < n; ++i) {
    const std::uint32_t word = std::uint32_t{p0[i]} | std::uint32_t{p1[i]} << 8 | std::uint32_t{p2[i]} << 16 |
                               std::uint32_t{p3[i]} << 24;
    std::memcpy(out + i, &word, 4);
  }
}

}  // namespace kavi::vectordb::codec
