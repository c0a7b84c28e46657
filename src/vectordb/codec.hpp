// How values are packed on disk: long texts as zstd frames, vectors as byte-planes (all first
// bytes of the floats, then all second bytes, ...) under LZ4, which lets the slowly varying
// sign/exponent bytes of real embeddings compress. Whatever does not shrink is stored raw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavi::vectordb::codec {

// Texts shorter than this stay plain: they gain nothing and plain texts can be matched and
// indexed by the database directly.
inline constexpr std::size_t kTextCompressMin = 512;

// A zstd frame of `text`, or nothing when compressing does not save space.
bool compress_text(std::string_view text, std::string& frame);
// Throws vectordb::Error when the frame is damaged.
std::string decompress_text(std::string_view frame);

// One tag byte, then the floats (little-endian) raw or byte-planed under LZ4.
std::string encode_vector(const float* values, std::size_t n);
// Writes exactly n floats to `out`; throws vectordb::Error when the blob is damaged or its
// length does not fit n.
void decode_vector(std::string_view blob, float* out, std::size_t n);

}  // namespace kavi::vectordb::codec
