#pragma once
// PrometheusTextWriter: builds a document in the Prometheus text exposition
// format (version 0.0.4) that any monitoring stack can scrape. The caller
// opens each metric family once (its HELP and TYPE lines) and then writes
// that family's samples, so that every family's lines stay together as the
// format requires. Label values are escaped (backslash, double quote,
// newline), HELP texts too (backslash, newline); values are written so that
// they read back exactly (+Inf, -Inf and NaN spelled as the format wants).
//
// The writer does not check names beyond refusing characters the format
// does not allow (such a name throws std::invalid_argument).
//
// Thread safety: one writer per thread; no shared state.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QPerfMon {

class PrometheusTextWriter {
 public:
  enum class Type { Counter, Gauge, Histogram };
  using Labels = std::vector<std::pair<std::string, std::string>>;

  // Starts a family: "# HELP name help" and "# TYPE name type".
  void BeginFamily(std::string_view name, std::string_view help, Type type);
  // One sample of the open counter or gauge family.
  void Sample(const Labels& labels, double value);
  // One histogram of the open histogram family: `buckets` holds the upper
  // bounds with the cumulative counts (the last bound should be +Inf);
  // writes name_bucket{le=...}, name_sum and name_count.
  void Histogram(const Labels& labels, const std::vector<std::pair<double, uint64_t>>& buckets, double sum,
                 uint64_t count);
  // The document so far.
  const std::string& Text() const { return mText; }

  static std::string EscapeLabelValue(std::string_view value);
  static std::string EscapeHelp(std::string_view help);
  static std::string FormatValue(double value);
  static bool IsValidMetricName(std::string_view name);
  static bool IsValidLabelName(std::string_view name);

 private:
  void WriteLabels(const Labels& labels, const std::pair<std::string, std::string>* extra);

  std::string mText;
  std::string mFamily;
  Type mType = Type::Gauge;
};

}  // namespace QPerfMon
