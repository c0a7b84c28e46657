/*
 * Tells a picture's format from its leading bytes and takes width and height straight from the
 * header, decoding no pixels. read_image_size matches the signature and hands the whole buffer to
 * that format's reader, so offsets count from the start of the file. The byte helpers index
 * unchecked, so each reader tests the length before it takes a size. Nothing is kept between
 * calls.
 */
#include "formats/images/image_size.hpp"

namespace kavi::formats {

namespace {

// Needs i + 1 in range. The casts come first because char may be signed, and a byte such as 0xFF
// would otherwise widen to -1.
std::uint32_t be16(std::string_view b, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i]) << 8 | static_cast<std::uint8_t>(b[i + 1]));
}
std::uint32_t le16(std::string_view b, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i]) | static_cast<std::uint8_t>(b[i + 1]) << 8);
}
std::uint32_t be32(std::string_view b, std::size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
std::uint32_t le32(std::string_view b, std::size_t i) { return le16(b, i) | le16(b, i + 2) << 16; }
std::uint32_t le24(std::string_view b, std::size_t i) {
  return le16(b, i) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i + 2])) << 16;
}

ImageSize ok(const char* format, std::uint32_t w, std::uint32_t h) { return ImageSize{w, h, format}; }

Result<ImageSize> png(std::string_view b) {
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return fail("PNG header is truncated");
  return ok("png", be32(b, 16), be32(b, 20));
}

Result<ImageSize> jpeg(std::string_view b) {
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<std::uint8_t>(b[i]) != 0xFF) return fail("JPEG marker expected");
    std::uint8_t marker = static_cast<std::uint8_t>(b[i + 1]);
    // Steps one byte, not two, since the second 0xFF may itself begin the marker: in FF FF C0 the
    // next pass reads FF C0.
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // These markers stand alone; the bytes after them are not a length.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker's, so a segment at 2 with length 16
    // puts the next marker at 20.
    std::uint32_t len = be16(b, i + 2);
    if (len < 2) return fail("JPEG segment length is invalid");
    // C4, C8 and CC lie in the frame header range but carry no picture size.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (i + 9 > b.size()) return fail("JPEG frame header is truncated");
      // Height is stored before width, after the length and a precision byte.
      return ok("jpeg", be16(b, i + 7), be16(b, i + 5));
    }
    if (marker == 0xD9 || marker == 0xDA) break;
    i += 2 + len;
  }
  return fail("JPEG has no frame header");
}

Result<ImageSize> gif(std::string_view b) {
  if (b.size() < 10) return fail("GIF header is truncated");
  return ok("gif", le16(b, 6), le16(b, 8));
}

Result<ImageSize> bmp(std::string_view b) {
  if (b.size() < 18) return fail("BMP header is truncated");
  std::uint32_t header = le32(b, 14);
  if (header == 12) {
    if (b.size() < 26) return fail("BMP header is truncated");
    return ok("bmp", le16(b, 18), le16(b, 20));
  }
  if (header < 40 || b.size() < 26) return fail("BMP header is truncated or unknown");
  auto w = static_cast<std::int32_t>(le32(b, 18));
  auto h = static_cast<std::int32_t>(le32(b, 22));  // negative: rows stored top-down
  // INT32_MIN is refused because negating it below would overflow.
  if (w <= 0 || h == 0 || h == INT32_MIN) return fail("BMP size is invalid");
  return ok("bmp", static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h));
}

Result<ImageSize> webp(std::string_view b) {
  if (b.size() < 30) return fail("WebP header is truncated");
  std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (static_cast<std::uint8_t>(b[23]) != 0x9D || static_cast<std::uint8_t>(b[24]) != 0x01 ||
        static_cast<std::uint8_t>(b[25]) != 0x2A)
      return fail("WebP VP8 frame tag is missing");
    // The top two bits of each field are a scaling hint, not size.
    return ok("webp", le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    if (static_cast<std::uint8_t>(b[20]) != 0x2F) return fail("WebP lossless signature is missing");
    std::uint32_t bits = le32(b, 21);
    // Two adjacent 14-bit fields, each holding the size less one: 639 means 640.
    return ok("webp", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8X") return ok("webp", le24(b, 24) + 1, le24(b, 27) + 1);
  return fail("WebP chunk is unknown");
}

Result<ImageSize> tiff(std::string_view b) {
  bool little = b[0] == 'I';
  auto u16 = [&](std::size_t i) { return little ? le16(b, i) : be16(b, i); };
  auto u32 = [&](std::size_t i) { return little ? le32(b, i) : be32(b, i); };
  if (b.size() < 8) return fail("TIFF header is truncated");
  // Held in 64 bits so that an offset near 2^32 cannot wrap past the range checks.
  std::uint64_t ifd = u32(4);
  if (ifd + 2 > b.size()) return fail("TIFF directory is out of range");
  std::uint32_t count = u16(static_cast<std::size_t>(ifd));
  std::uint32_t width = 0, height = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint64_t at = ifd + 2 + 12ull * k;
    if (at + 12 > b.size()) return fail("TIFF directory is truncated");
    std::uint32_t tag = u16(static_cast<std::size_t>(at));
    std::uint32_t type = u16(static_cast<std::size_t>(at + 2));
    // A 16-bit value fills the first half of its four-byte field: big-endian 300 is 01 2C 00 00,
    // which read whole would give 19660800.
    std::uint32_t value = type == 3 ? u16(static_cast<std::size_t>(at + 8)) : u32(static_cast<std::size_t>(at + 8));
    if (tag == 256) width = value;
    if (tag == 257) height = value;
  }
  // Zero also stands for a tag that never appeared.
  if (!width || !height) return fail("TIFF has no image size");
  return ok("tiff", width, height);
}

}  // namespace

Result<ImageSize> read_image_size(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return png(b);
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return jpeg(b);
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return gif(b);
  if (b.size() >= 2 && b.substr(0, 2) == "BM") return bmp(b);
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return webp(b);
  // The explicit length keeps the NUL inside each signature; a plain literal would end there.
  if (b.size() >= 4 && (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4)))
    return tiff(b);
  return fail("The image format could not be determined");
}

}  // namespace kavi::formats
