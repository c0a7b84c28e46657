// The WHATWG gb18030 indexes, generated at build time from the standard's index data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavi::formats {

// Code point by pointer for two-byte sequences; 0 where the index has no entry.
extern const std::uint16_t kGb18030Index[23940];
// {pointer, code point} pairs of the four-byte ranges, ascending by pointer.
extern const std::uint32_t kGb18030Ranges[][2];
extern const std::size_t kGb18030RangeCount;

}  // namespace kavi::formats
