#include "QLog/LineEscape.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace QLog {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Non-zero when some byte of `w` is below `n` (n <= 0x80). A borrow runs only
// out of a byte that is itself below `n`, so the answer is exact.
constexpr uint64_t BytesBelow(uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHighBits; }
// Non-zero when some byte of `w` equals `b`.
constexpr uint64_t BytesEqual(uint64_t w, uint64_t b) { return BytesBelow(w ^ (kOnes * b), 1); }

constexpr bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

#if defined(__SSE2__)
// One bit per byte of the sixteen at `p` that needs escaping.
int EscapeMask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A byte is below 0x20 when the unsigned minimum of it and 0x1f is itself.
  const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return _mm_movemask_epi8(_mm_or_si128(below, other));
}
#endif

// The index of the first byte of `text` that needs escaping, or its size.
// Sixteen bytes at a time where SSE2 is there (every x86-64), otherwise
// eight; a short text or the rest of one byte by byte.
size_t FirstToEscape(std::string_view text) {
  const char* const p = text.data();
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      if (const int mask = EscapeMask16(p + i)) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    if (i == n) return n;
    // The last, partial block: one load that ends where the text ends. The
    // bytes it shares with the block before are known to be clean.
    const int mask = EscapeMask16(p + n - 16);
    return mask != 0 ? n - 16 + static_cast<size_t>(__builtin_ctz(mask)) : n;
  }
#endif
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if ((BytesBelow(w, 0x20) | BytesEqual(w, 0x7f) | BytesEqual(w, '\\')) != 0) break;
  }
  for (; i < n; ++i) {
    if (NeedsEscape(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  size_t i = FirstToEscape(text);
  out.append(text.data(), i);
  if (i == text.size()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!NeedsEscape(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '\\': out.push_back('\\'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.push_back('x');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
        break;
    }
  }
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

std::string UnescapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    switch (s[i + 1]) {
      case '\\': out.push_back('\\'); ++i; continue;
      case 'n': out.push_back('\n'); ++i; continue;
      case 'r': out.push_back('\r'); ++i; continue;
      case 't': out.push_back('\t'); ++i; continue;
      case 'x':
        if (i + 3 < s.size() && HexValue(s[i + 2]) >= 0 && HexValue(s[i + 3]) >= 0) {
          out.push_back(static_cast<char>(HexValue(s[i + 2]) * 16 + HexValue(s[i + 3])));
          i += 3;
          continue;
        }
        break;
      default: break;
    }
    out.push_back('\\');  // not one of the forms: kept as written
  }
  return out;
}

}  // namespace QLog
