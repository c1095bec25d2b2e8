/*
 * Checks the Prometheus text format as the writer produces it. The static helpers for escaping,
 * number spelling and name rules are tested on their own, then whole families are written and
 * compared byte for byte. A family is begun before its samples, which take their metric name from
 * it.
 */
#include "QPerfMon/PrometheusTextWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using QPerfMon::PrometheusTextWriter;

TEST(PrometheusTextWriterTest, LabelValuesAndHelpAreEscapedAsTheFormatWants) {
  const struct {
    const char* in;
    const char* label;
    const char* help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
  };
  // Only the double quote tells the two escapes apart, since label values stand in quotes and help
  // does not: the last input becomes six characters as a label and five as help.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PrometheusTextWriter::EscapeLabelValue(c.in), c.label);
    EXPECT_EQ(PrometheusTextWriter::EscapeHelp(c.in), c.help);
  }
}

TEST(PrometheusTextWriterTest, ValuesReadBackExactlyAndSpecialValuesAreSpelled) {
  EXPECT_EQ(PrometheusTextWriter::FormatValue(3), "3");
  EXPECT_EQ(PrometheusTextWriter::FormatValue(0.000001), "1e-06");
  // Compared as a number, since what matters is that enough digits are written to get the same
  // double back.
  EXPECT_EQ(std::stod(PrometheusTextWriter::FormatValue(0.1)), 0.1);
  EXPECT_EQ(PrometheusTextWriter::FormatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(PrometheusTextWriter::FormatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(PrometheusTextWriter::FormatValue(std::nan("")), "NaN");
}

TEST(PrometheusTextWriterTest, FamiliesKeepTheirLinesTogetherWithHelpAndType) {
  PrometheusTextWriter w;
  w.BeginFamily("kov_x_total", "Things.", PrometheusTextWriter::Type::Counter);
  w.Sample({{"unit", "a\"b"}}, 2);
  w.Sample({}, 5);
  w.BeginFamily("kov_t_seconds", "Times.", PrometheusTextWriter::Type::Histogram);
  // Bucket counts are cumulative: 1 observation up to 0.5 and 3 up to +Inf, which therefore equals
  // the total count.
  w.Histogram({{"unit", "u"}}, {{0.5, 1}, {std::numeric_limits<double>::infinity(), 3}}, 1.25, 3);
  EXPECT_EQ(w.Text(),
            "# HELP kov_x_total Things.\n"
            "# TYPE kov_x_total counter\n"
            "kov_x_total{unit=\"a\\\"b\"} 2\n"
            "kov_x_total 5\n"
            "# HELP kov_t_seconds Times.\n"
            "# TYPE kov_t_seconds histogram\n"
            "kov_t_seconds_bucket{unit=\"u\",le=\"0.5\"} 1\n"
            "kov_t_seconds_bucket{unit=\"u\",le=\"+Inf\"} 3\n"
            "kov_t_seconds_sum{unit=\"u\"} 1.25\n"
            "kov_t_seconds_count{unit=\"u\"} 3\n");
}

TEST(PrometheusTextWriterTest, NamesTheFormatDoesNotAllowAreRefused) {
  PrometheusTextWriter w;
  for (const char* bad : {"", "9lives", "has space", "dash-ed", "brace{"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(w.BeginFamily(bad, "h", PrometheusTextWriter::Type::Gauge), std::invalid_argument);
  }
  // A valid family is open here, so the label name is the only thing wrong with each sample below.
  w.BeginFamily("kov_ok", "h", PrometheusTextWriter::Type::Gauge);
  EXPECT_THROW(w.Sample({{"__reserved", "v"}}, 1), std::invalid_argument);
  EXPECT_THROW(w.Sample({{"bad-label", "v"}}, 1), std::invalid_argument);
  // Colons are allowed in metric names but not in label names.
  EXPECT_TRUE(PrometheusTextWriter::IsValidMetricName("kov:ns_x"));
  EXPECT_FALSE(PrometheusTextWriter::IsValidLabelName("a:b"));
}

}  // namespace
