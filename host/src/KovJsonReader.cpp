#include "KovHostKit/KovJsonReader.h"

#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// The parser's error for a number it cannot represent.
constexpr int kNumberOverflow = 406;
// How much of an offending token, and of the parser's own message (which
// quotes the text it last read), a message quotes.
constexpr size_t kMaxQuotedToken = 32;
constexpr size_t kMaxQuotedMessage = 240;

std::string Shortened(const std::string& text, size_t length) {
  return text.size() <= length ? text : text.substr(0, length) + "...";
}

// Builds the value from the parser's events, as the library's own builder
// does, and in addition keeps the place being read and the depth, so that
// it can refuse deep nesting and say where anything went wrong. It never
// throws: a refusal stops the parser by answering false.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit BoundedBuilder(Json& root) : mRoot(root) {}

  bool null() { return Add(Json(nullptr)); }
  bool boolean(bool value) { return Add(Json(value)); }
  bool number_integer(number_integer_t value) { return Add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return Add(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return Add(Json(value)); }
  bool string(string_t& value) { return Add(Json(std::move(value))); }
  bool binary(binary_t& value) { return Add(Json::binary(std::move(value))); }
  bool start_object(std::size_t /*size*/) { return Open(Json::object()); }
  bool start_array(std::size_t /*size*/) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(string_t& name) {
    mOpen.back().key = std::move(name);
    mOpen.back().hasKey = true;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& lastToken, const Json::exception& e) {
    mErrorPosition = position;
    if (e.id == kNumberOverflow) {
      mError = Place() + ": the number " + Shortened(lastToken, kMaxQuotedToken) + " is beyond the range of a double";
    } else {
      mError = Place() + ": malformed JSON: " + Shortened(e.what(), kMaxQuotedMessage);
    }
    return false;
  }

  const std::string& Error() const { return mError; }
  // Where the parser stopped (bytes read) when it reported an error.
  size_t ErrorPosition() const { return mErrorPosition; }

  // "processingUnits[1].queue.minThreads"; "document" for the whole text
  // and before a leading index.
  std::string Place() const {
    std::string place;
    for (const Container& c : mOpen) {
      if (c.value->is_array()) {
        place += "[" + std::to_string(c.index) + "]";
      } else if (c.hasKey) {
        if (!place.empty()) place += ".";
        place += c.key;
      }
    }
    if (place.empty() || place.front() == '[') place.insert(0, "document");
    return place;
  }

 private:
  // An array or object being read, with the element being read in it: the
  // index of the next element of an array, the last key read in an object.
  struct Container {
    Json* value;
    size_t index = 0;
    std::string key;
    bool hasKey = false;
  };

  // Puts `value` where the parser stands and returns it there.
  Json* Insert(Json value) {
    if (mOpen.empty()) {
      mRoot = std::move(value);
      return &mRoot;
    }
    Container& parent = mOpen.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    Json& slot = (*parent.value)[parent.key];
    slot = std::move(value);
    return &slot;
  }

  // The element under way in the innermost container is complete.
  void Done() {
    if (mOpen.empty()) return;
    Container& parent = mOpen.back();
    if (parent.value->is_array()) {
      ++parent.index;
    } else {
      parent.hasKey = false;
    }
  }

  bool Add(Json value) {
    (void)Insert(std::move(value));
    Done();
    return true;
  }

  bool Open(Json empty) {
    if (mOpen.size() >= KovJsonReader::kMaxDepth) {
      mError = Place() + ": nested deeper than " + std::to_string(KovJsonReader::kMaxDepth) + " levels";
      return false;
    }
    Json* value = Insert(std::move(empty));
    mOpen.push_back(Container{value, 0, std::string(), false});
    return true;
  }

  bool Close() {
    mOpen.pop_back();
    Done();
    return true;
  }

  Json& mRoot;
  std::vector<Container> mOpen;
  std::string mError;
  size_t mErrorPosition = 0;
};

}  // namespace

bool KovJsonReader::Parse(std::string_view text, nlohmann::json& value, std::string& error) {
  value = nullptr;
  // The parser takes a NUL byte for the end of the text, so whatever
  // followed one would be dropped unseen. JSON has no place for a raw NUL
  // (text must escape it as \u0000): the text is read up to the first one,
  // and a NUL that the reading reaches is refused where it stands.
  const size_t nul = text.find('\0');
  const std::string_view read = text.substr(0, nul);
  BoundedBuilder builder(value);
  const bool parsed = Json::sax_parse(read.begin(), read.end(), &builder);
  if (parsed && nul == std::string_view::npos) return true;
  if (parsed) {
    error = "document: malformed JSON: a NUL byte at offset " + std::to_string(nul) + ", after the end of the document";
  } else if (nul != std::string_view::npos && builder.ErrorPosition() >= nul) {
    error = builder.Place() + ": malformed JSON: a NUL byte at offset " + std::to_string(nul);
  } else {
    error = builder.Error();
  }
  value = nullptr;
  return false;
}
