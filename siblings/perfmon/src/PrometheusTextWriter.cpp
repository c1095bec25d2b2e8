/*
 * Builds Prometheus exposition text by appending to one string. BeginFamily checks and stores the
 * family name, which Sample and Histogram then put at the start of their lines, so it must be
 * called before them. Both leave the label block to WriteLabels, and numbers go through
 * FormatValue. The family's type is stored but not compared with the kind of sample written.
 */
#include "QPerfMon/PrometheusTextWriter.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace QPerfMon {

namespace {

bool IsNameStart(char c, bool colonAllowed) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':');
}

bool IsNameChar(char c, bool colonAllowed) { return IsNameStart(c, colonAllowed) || (c >= '0' && c <= '9'); }

// An empty name is refused, and a digit may not come first: "a1" passes, "1a" does not.
bool IsValidName(std::string_view name, bool colonAllowed) {
  if (name.empty() || !IsNameStart(name[0], colonAllowed)) return false;
  for (char c : name) {
    if (!IsNameChar(c, colonAllowed)) return false;
  }
  return true;
}

const char* TypeName(PrometheusTextWriter::Type type) {
  switch (type) {
    case PrometheusTextWriter::Type::Counter:
      return "counter";
    case PrometheusTextWriter::Type::Gauge:
      return "gauge";
    case PrometheusTextWriter::Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

// Metric names may contain colons, label names may not.
bool PrometheusTextWriter::IsValidMetricName(std::string_view name) { return IsValidName(name, true); }

bool PrometheusTextWriter::IsValidLabelName(std::string_view name) {
  // Names beginning with "__" are reserved for the scraper.
  return IsValidName(name, false) && name.substr(0, 2) != "__";
}

// Label values stand between double quotes, so a quote inside must be escaped too: a"b becomes
// a\"b. EscapeHelp leaves quotes alone, as help text is not quoted.
std::string PrometheusTextWriter::EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string PrometheusTextWriter::EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string PrometheusTextWriter::FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double needs far fewer than 64 characters, so the conversion cannot run
  // out of room. For example, 1.0 is written as 1.
  char buffer[64];
  // The shortest text that reads back as the same double.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

void PrometheusTextWriter::BeginFamily(std::string_view name, std::string_view help, Type type) {
  // Checked before anything is stored or appended, so a refused name leaves the document and the
  // open family as they were.
  if (!IsValidMetricName(name)) throw std::invalid_argument("metric name not allowed: " + std::string(name));
  mFamily = std::string(name);
  mType = type;
  mText += "# HELP " + mFamily + " " + EscapeHelp(help) + "\n";
  mText += "# TYPE " + mFamily + " " + TypeName(type) + "\n";
}

// Writes the label block, with extra after the caller's labels. With no labels and no extra it
// writes nothing, not even empty braces.
void PrometheusTextWriter::WriteLabels(const Labels& labels, const std::pair<std::string, std::string>* extra) {
  if (labels.empty() && !extra) return;
  mText += '{';
  bool first = true;
  auto one = [&](const std::pair<std::string, std::string>& label) {
    if (!IsValidLabelName(label.first)) throw std::invalid_argument("label name not allowed: " + label.first);
    if (!first) mText += ',';
    first = false;
    mText += label.first + "=\"" + EscapeLabelValue(label.second) + "\"";
  };
  for (const auto& label : labels) one(label);
  if (extra) one(*extra);
  mText += '}';
}

void PrometheusTextWriter::Sample(const Labels& labels, double value) {
  mText += mFamily;
  WriteLabels(labels, nullptr);
  mText += ' ' + FormatValue(value) + '\n';
}

// Bucket counts are written as given, in the given order, and are not added up here, so the caller
// must pass cumulative ones. In the family "lat", the bucket {0.5, 3} without labels gives
// lat_bucket{le="0.5"} 3.
void PrometheusTextWriter::Histogram(const Labels& labels, const std::vector<std::pair<double, uint64_t>>& buckets,
                                     double sum, uint64_t count) {
  for (const auto& bucket : buckets) {
    const std::pair<std::string, std::string> le{"le", FormatValue(bucket.first)};
    mText += mFamily + "_bucket";
    WriteLabels(labels, &le);
    mText += ' ' + std::to_string(bucket.second) + '\n';
  }
  // Sum and count carry the caller's labels without le, and are written even when there are no
  // buckets.
  mText += mFamily + "_sum";
  WriteLabels(labels, nullptr);
  mText += ' ' + FormatValue(sum) + '\n';
  mText += mFamily + "_count";
  WriteLabels(labels, nullptr);
  mText += ' ' + std::to_string(count) + '\n';
}

}  // namespace QPerfMon
