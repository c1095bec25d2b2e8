// The message formatter against a reference rendering written from its
// documented rules, not from its code: the input picks a text and a list of
// inserts (texts and integers, decimal or hexadecimal), and both renderings
// must agree byte for byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QResource/MessageFormatter.h"

namespace {

// "%%" is one "%"; "%" followed by one to three digits names a placeholder
// whose number they spell; 1..22 with an insert given becomes the insert;
// anything else stays as written. Inserts are not scanned again.
std::string Reference(const std::string& text, const std::vector<std::string>& inserts) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    size_t digits = 0;
    while (digits < 3 && i + 1 + digits < text.size() && text[i + 1 + digits] >= '0' && text[i + 1 + digits] <= '9') {
      ++digits;
    }
    const std::string written = text.substr(i, 1 + digits);
    const int number = digits == 0 ? 0 : std::stoi(written.substr(1));
    if (number >= 1 && number <= QResource::MessageFormatter::kMaxInserts &&
        static_cast<size_t>(number) <= inserts.size()) {
      out += inserts[static_cast<size_t>(number) - 1];
    } else {
      out += written;
    }
    i += 1 + digits;
  }
  return out;
}

std::string Printed(const char* format, auto value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  QResource::MessageFormatter formatter;
  std::vector<std::string> expected;
  bool hex = false;
  const int count = in.ConsumeIntegralInRange<int>(0, QResource::MessageFormatter::kMaxInserts + 2);
  for (int n = 0; n < count; ++n) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        std::string s = in.ConsumeRandomLengthString(32);
        formatter << s;
        expected.push_back(s);
        break;
      }
      case 1: {
        const int32_t v = in.ConsumeIntegral<int32_t>();
        formatter << v;
        expected.push_back(hex ? Printed("%" PRIX32, static_cast<uint32_t>(v)) : std::to_string(v));
        break;
      }
      case 2: {
        const uint32_t v = in.ConsumeIntegral<uint32_t>();
        formatter << v;
        expected.push_back(hex ? Printed("%" PRIX32, v) : std::to_string(v));
        break;
      }
      case 3: {
        const long v = in.ConsumeIntegral<long>();
        formatter << v;
        expected.push_back(hex ? Printed("%lX", static_cast<unsigned long>(v)) : std::to_string(v));
        break;
      }
      case 4:
        formatter << KovFormat::WideHex;
        hex = true;
        --n;  // a manipulator is not an insert
        break;
      default:
        formatter << KovFormat::Dec;
        hex = false;
        --n;
        break;
    }
    if (in.remaining_bytes() == 0) break;
  }
  const std::string text = in.ConsumeRemainingBytesAsString();
  // The formatter reads a C string: the text ends at its first NUL.
  const std::string cText(text.c_str());
  if (formatter.InsertCount() != expected.size()) std::abort();
  if (formatter.Format(cText.c_str()) != Reference(cText, expected)) std::abort();
  return 0;
}
