#pragma once

// Comparison of the live providers of each configured Nacos service with the
// baseline kept in the configuration, written as metric lines to Status.txt
// and published as the Pushgateway job "serviceproducer".

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/resp.h"
#include "configstore/configer.h"
#include "methods/serviceproducer/nacos.h"

namespace opsgate {

// A metrics file opened for writing, emptied at creation. Each Write reaches
// the file at once, so a failure is known line by line. When the file could
// not be created every Write fails.
class MetricsFile {
 public:
  // Creates `path` or empties it; `error` gets the failure, if any.
  MetricsFile(const std::string& path, Error* error);
  ~MetricsFile();
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

  Error Write(std::string_view text);

 private:
  std::string path_;
  int fd_ = -1;
  Error open_error_;
};

// The expected number of a baseline entry: an optional sign and decimal
// digits; anything else is 0; beyond 64 bits the nearest limit.
int64_t ExpectedNumber(std::string_view text);

// The lines of one service: first the service line, then one line per baseline
// entry in ascending order of provider name. Label values are escaped as the
// text format requires.
std::vector<std::string> ContrastLines(const std::string& servicename, const std::string& notifiedperson,
                                       const std::map<std::string, std::string>& baseline,
                                       const ProducerJson& live);

// Queries the catalogue for `servicename`, compares it with the service's
// baseline and appends the lines to `file`. A failed write is logged and ends
// the service's lines.
void Contrast(const Configer& config, const std::string& servicename, MetricsFile& file);

// One run of the provider monitor: rewrites Status.txt in the working
// directory for every service of global.servicelist and replaces the job
// "serviceproducer" with it. Runs are serialised, since they share the file.
Resp RunNacosproducerMonitor(const Configer& config);

}  // namespace opsgate
