#pragma once
// The exception type the sibling libraries throw: a wide message text.

#include <exception>
#include <string>

namespace QBase {

class Message : public std::exception {
 public:
  explicit Message(std::u16string text);
  const std::u16string& GetMessage() const noexcept { return mText; }
  const char* what() const noexcept override { return mUtf8.c_str(); }

 private:
  std::u16string mText;
  std::string mUtf8;
};

}  // namespace QBase
