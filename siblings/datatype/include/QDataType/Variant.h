#pragma once
// A small variant: empty, a 32-bit integer or a wide (16-bit) text.
// A plain value type; not synchronised.

#include <cstdint>
#include <string>
#include <variant>

namespace QDataType {

class Variant {
 public:
  Variant() = default;
  explicit Variant(int32_t value) : mValue(value) {}
  explicit Variant(std::u16string text) : mValue(std::move(text)) {}

  bool IsEmpty() const { return std::holds_alternative<std::monostate>(mValue); }
  bool IsInteger() const { return std::holds_alternative<int32_t>(mValue); }
  bool IsText() const { return std::holds_alternative<std::u16string>(mValue); }

  // The integer conversion: the integer itself; for a text, its leading
  // decimal number (optional sign), or 0 when it has none; 0 when empty.
  int32_t ToInt() const;
  // The text, or the empty text for an integer or an empty variant.
  const std::u16string& GetText() const;

  Variant& operator=(int32_t value) { mValue = value; return *this; }
  Variant& operator=(std::u16string text) { mValue = std::move(text); return *this; }
  void Clear() { mValue = std::monostate{}; }
  bool operator==(const Variant&) const = default;

 private:
  std::variant<std::monostate, int32_t, std::u16string> mValue;
};

}  // namespace QDataType
