/*
 * Converts between UTF-8, 16-bit text and platform wide text by going through single code points.
 * The public functions decode their input and hand each code point to AppendUtf8 or AppendUtf16.
 * Malformed input does not fail: U+FFFD takes its place.
 */
#include "QBase/WideText.h"

#include <cstdint>

namespace QBase {
namespace {
// Writes one to four bytes, six bits in each trailing one. U+20AC takes three: 0xE2, 0x82, 0xAC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // The remaining 20 bits are split in half: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}
constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate counts only with a low one right after it: 0xD83D, 0xDE00 give 0x10000 +
    // 0xF400 + 0x200 = 0x1F600. The extra ++i skips the low half. An unpaired half falls to the
    // next branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    auto c = static_cast<char32_t>(w);
    // Each wide character is already a whole code point, so surrogates are not paired but
    // replaced, as are values above 0x10FFFF.
    AppendUtf8(out, (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? kReplacement : c);
  }
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<uint8_t>(text[i]);
    char32_t cp;
    size_t len;
    // The lead byte's high bits give the sequence length and its low bits start the code point. A
    // stray continuation byte matches no pattern and is replaced alone.
    if (b < 0x80) { cp = b; len = 1; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; len = 2; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; len = 3; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; len = 4; }
    else { out.push_back(static_cast<char16_t>(kReplacement)); ++i; continue; }
    // A sequence cut short by the end of the text yields one replacement and ends the conversion.
    if (i + len > text.size()) { out.push_back(static_cast<char16_t>(kReplacement)); break; }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (c & 0x3F);
    }
    // Advances one byte only, so a valid character after the broken lead byte is still decoded.
    if (!ok) { out.push_back(static_cast<char16_t>(kReplacement)); ++i; continue; }
    AppendUtf16(out, cp > 0x10FFFF ? kReplacement : cp);
    i += len;
  }
  return out;
}

std::u16string FromWide(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t w : text) AppendUtf16(out, static_cast<char32_t>(w) > 0x10FFFF ? kReplacement : static_cast<char32_t>(w));
  return out;
}

}  // namespace QBase
