// A command's plain string answer sent to a page that asked for it as text: no JSON quoting on
// the way out and no JSON.parse on the way in. Text with any character beyond ASCII travels as
// UTF-16LE, the page's own string form: a browser turns it into a string at the speed of a copy,
// where UTF-8 Chinese costs it a decode several times slower (and a third more bytes).
#pragma once

#include <string>
#include <string_view>

namespace kavi::loopback {

// The request field a page sends when it takes a plain string answer as text ("utf-16le").
inline constexpr const char* kTextAnswerField = "X-Kavi-Text-Answer";

struct TextAnswer {
  std::string body;
  const char* content_type;
};

// `utf8` as the answer's body: as it stands when it is all ASCII, else as UTF-16LE. Broken UTF-8
// becomes U+FFFD as in the answer's JSON form.
TextAnswer text_answer(std::string&& utf8);

// UTF-16LE bytes of `utf8` (broken sequences as U+FFFD, as `plain_text_of` mends them).
std::string utf16le_of(std::string_view utf8);

}  // namespace kavi::loopback
