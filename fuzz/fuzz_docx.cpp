// libFuzzer target: the docx reader must answer text or a message for any bytes, never crash.
#include "formats/images/image_size.hpp"
#include "formats/legacy_doc.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kavi::formats::docx_to_markdown_bytes(kFuzzPath, fuzz_bytes(data, size));
  return 0;
}
