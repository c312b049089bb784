#pragma once

// Sample lines of the Prometheus text exposition format, as the metric files
// hold them: no comments, no timestamps, each line ended by a line feed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opsgate {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// A label value as the text format requires it: backslash, double quote and
// line feed escaped; any other text unchanged.
std::string EscapeLabelValue(std::string_view value);

// `name{l1="v1",l2="v2"} value` and a line feed; labels in the given order.
std::string MetricLine(std::string_view name, const MetricLabels& labels, std::string_view value);

}  // namespace opsgate
