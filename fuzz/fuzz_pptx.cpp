// libFuzzer target: the pptx reader must answer text or a message for any bytes, never crash.
#include "formats/images/image_size.hpp"
#include "formats/legacy_doc.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto a = fuzz_archive(data, size)) (void)kavi::formats::extract_pptx_text(*a, kFuzzPath);
  return 0;
}
