/*
 * Collects values as text and puts them into message texts. Each operator<< converts its value at
 * once and appends it, so the order of insertion decides the placeholder numbers. Format then
 * replaces %1, %2 and so on, and leaves the inserts in place for another call.
 */
#include "QResource/MessageFormatter.h"

#include <cstdio>
#include <cstring>

#include "QBase/WideText.h"

namespace QResource {

MessageFormatter& MessageFormatter::Add(std::string s) {
  mInserts.push_back(std::move(s));
  return *this;
}

MessageFormatter& MessageFormatter::operator<<(const char* text) { return Add(text ? text : "(null)"); }
MessageFormatter& MessageFormatter::operator<<(const char16_t* text) {
  return Add(text ? QBase::ToUtf8(std::u16string_view(text)) : "(null)");
}
MessageFormatter& MessageFormatter::operator<<(const std::u16string& text) { return Add(QBase::ToUtf8(text)); }
MessageFormatter& MessageFormatter::operator<<(const wchar_t* text) {
  return Add(text ? QBase::ToUtf8(std::wstring_view(text)) : "(null)");
}
MessageFormatter& MessageFormatter::operator<<(int32_t v) { return Add(Integer(v, true, 32)); }
MessageFormatter& MessageFormatter::operator<<(uint32_t v) { return Add(Integer(v, false, 32)); }
MessageFormatter& MessageFormatter::operator<<(long v) { return Add(Integer(v, true, 64)); }
MessageFormatter& MessageFormatter::operator<<(unsigned long v) {
  return Add(Integer(static_cast<int64_t>(v), false, 64));
}
MessageFormatter& MessageFormatter::operator<<(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return Add(buf);
}

// Unsigned values arrive as the same 64 bits in v and are cast back for printing. mHex is read at
// insertion, so changing it does not alter earlier inserts.
std::string MessageFormatter::Integer(int64_t v, bool isSigned, int bits) const {
  char buf[32];
  if (mHex) {
    // A negative value prints as its two's complement of the inserted width,
    // as result codes do: -2147467259 is 80004005.
    uint64_t u = static_cast<uint64_t>(v);
    if (bits == 32) u &= 0xFFFFFFFFull;
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(u));
  } else if (isSigned) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  } else {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(static_cast<uint64_t>(v)));
  }
  return buf;
}

// With the inserts "a" and "b", "%2 of %1" gives "b of a", "%%" gives "%", and "%3" stays as it
// is.
std::string MessageFormatter::Format(const char* text) const {
  if (!text) return "(null)";
  std::string out;
  const size_t n = std::strlen(text);
  out.reserve(n + 16 * mInserts.size());
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != '%') { out.push_back(text[i]); continue; }
    if (i + 1 < n && text[i + 1] == '%') { out.push_back('%'); ++i; continue; }
    // Reads at most three digits, so "%1234" is taken as number 123 followed by a plain 4.
    size_t j = i + 1;
    int number = 0;
    while (j < n && j < i + 4 && text[j] >= '0' && text[j] <= '9') number = number * 10 + (text[j++] - '0');
    if (j == i + 1 || number < 1 || number > kMaxInserts || static_cast<size_t>(number) > mInserts.size()) {
      // Not a placeholder, or one without an insert: keep it as written.
      out.append(text + i, j - i);
    } else {
      // The insert is copied without being scanned, so a "%1" inside it is not replaced.
      out += mInserts[static_cast<size_t>(number) - 1];
    }
    // The loop's own increment then moves to j, the first character not yet handled.
    i = j - 1;
  }
  return out;
}

}  // namespace QResource
