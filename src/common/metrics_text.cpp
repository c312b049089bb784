/*
 * Builds sample lines of the Prometheus text format. Label values pass through EscapeLabelValue,
 * while the metric name, label names and value are copied as given.
 */
#include "common/metrics_text.h"

namespace opsgate {

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string MetricLine(std::string_view name, const MetricLabels& labels, std::string_view value) {
  std::string line(name);
  line += '{';
  bool first = true;
  for (const auto& [label, text] : labels) {
    if (!first) line += ',';
    first = false;
    line += label;
    line += "=\"";
    line += EscapeLabelValue(text);
    line += '"';
  }
  // With no labels, the line is "name{} value".
  line += "} ";
  line += value;
  line += '\n';
  return line;
}

}  // namespace opsgate
