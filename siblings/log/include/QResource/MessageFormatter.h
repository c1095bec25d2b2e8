#pragma once
// The message formatter: collects a message's inserts, in placeholder order,
// and renders a text with placeholders %1 to %22 filled in.
//
// Rendering rules: a "%" followed by one to three digits is read as the
// number they spell (so "%01" is "%1" and "%1234" is "%123" then "4");
// "%N" (1 <= N <= 22) becomes insert N; a placeholder whose
// insert was not given stays as written ("%3"), so a short insert list is
// visible in the log; a number above 22 is not a placeholder and stays as
// written; "%%" gives one "%"; a "%" at the end of the text stays. A null
// text renders as "(null)".
//
// Thread safety: a formatter belongs to one thread (see QLog::GetMessageFormatter).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KovFormat {
// Integers inserted after Dec print in decimal, after WideHex in upper-case
// hexadecimal without prefix (texts carry their own "0x"). Decimal is the default.
struct DecManip {};
struct WideHexManip {};
inline constexpr DecManip Dec{};
inline constexpr WideHexManip WideHex{};
}  // namespace KovFormat

namespace QResource {

class MessageFormatter {
 public:
  static constexpr int kMaxInserts = 22;

  void Clear() { mInserts.clear(); mHex = false; }
  size_t InsertCount() const { return mInserts.size(); }
  const std::string& Insert(size_t i) const { return mInserts.at(i); }

  MessageFormatter& operator<<(KovFormat::DecManip) { mHex = false; return *this; }
  MessageFormatter& operator<<(KovFormat::WideHexManip) { mHex = true; return *this; }
  MessageFormatter& operator<<(const char* text);
  MessageFormatter& operator<<(const std::string& text) { return Add(std::string(text)); }
  MessageFormatter& operator<<(const char16_t* text);
  MessageFormatter& operator<<(const std::u16string& text);
  MessageFormatter& operator<<(const wchar_t* text);
  MessageFormatter& operator<<(int32_t value);
  MessageFormatter& operator<<(uint32_t value);
  MessageFormatter& operator<<(long value);
  MessageFormatter& operator<<(unsigned long value);
  MessageFormatter& operator<<(long long value) { return *this << static_cast<long>(value); }
  MessageFormatter& operator<<(unsigned long long value) { return *this << static_cast<unsigned long>(value); }
  MessageFormatter& operator<<(const void* pointer);

  // Renders `text` (UTF-8) with the collected inserts.
  std::string Format(const char* text) const;

 private:
  MessageFormatter& Add(std::string s);
  std::string Integer(int64_t v, bool isSigned, int bits) const;
  std::vector<std::string> mInserts;
  bool mHex = false;
};

}  // namespace QResource
