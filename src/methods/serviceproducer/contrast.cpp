/*
 * Compares each configured service's live Nacos provider list with its stored baseline and
 * publishes the comparison as metrics. RunNacosproducerMonitor, serialised by a static mutex,
 * opens Status.txt once and calls Contrast for every service in global.servicelist. Contrast
 * fetches the live list and the baseline table and writes the lines built by ContrastLines, which
 * parses expected counts with ExpectedNumber. The file is then pushed under the serviceproducer
 * job.
 */
#include "methods/serviceproducer/contrast.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/log.h"
#include "common/metrics_text.h"
#include "methods/serviceproducer/pushgateway.h"

namespace opsgate {

namespace {

constexpr char kStatusFile[] = "Status.txt";
constexpr char kStatusJob[] = "serviceproducer";

std::string SystemError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

}  // namespace

MetricsFile::MetricsFile(const std::string& path, Error* error) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // The open error is kept so Write can fail cleanly later; *error is always assigned, to nothing
  // on success.
  if (fd_ < 0) open_error_ = SystemError("open", path, errno);
  *error = open_error_;
}

MetricsFile::~MetricsFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error MetricsFile::Write(std::string_view text) {
  // A file that failed to open reports EBADF on every write instead of calling write on -1.
  if (fd_ < 0) return SystemError("write", path_, EBADF);
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path_, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

int64_t ExpectedNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A bare sign, an empty text or any non-digit gives 0, the same as the text "0".
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // Magnitude in unsigned arithmetic, held at the limit once it passes it.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (char c : text) {
    uint64_t digit = uint64_t(c - '0');
    // Tests magnitude*10+digit > limit without overflowing: "99999999999999999999" stops at limit
    // and returns int64_t max.
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // A magnitude one above int64_t max cannot be negated as int64_t, so "-9223372036854775808"
  // returns min directly.
  if (magnitude == limit) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

std::vector<std::string> ContrastLines(const std::string& servicename, const std::string& notifiedperson,
                                       const std::map<std::string, std::string>& baseline,
                                       const ProducerJson& live) {
  std::vector<std::string> lines;
  // Example: live.Count 4 against a baseline of 5 providers gives a summary value of 0.
  const bool complete = live.Count == static_cast<int64_t>(baseline.size());
  lines.push_back(MetricLine("qavserviceproducersum",
                             {{"name", servicename},
                              {"currentcount", std::to_string(live.Count)},
                              {"servicename", servicename},
                              {"notifiedperson", notifiedperson},
                              {"normalcount", std::to_string(baseline.size())}},
                             complete ? "1" : "0"));

  for (const auto& [provider, expected_text] : baseline) {
    const int64_t expected = ExpectedNumber(expected_text);
    // The first live entry of that name that either matches the expected
    // number or has healthy instances decides; entries with none are passed.
    const ProducerEntry* found = nullptr;
    const char* value = nullptr;
    for (const ProducerEntry& entry : live.ServiceList) {
      if (entry.Name != provider) continue;
      // Equality is tested first, so a provider expected at 0 with a zero-count entry gets 2. A 2
      // means the expected count is met, 1 means healthy instances at a different count, and no
      // qualifying entry leads to 0 below.
      if (entry.HealthyInstanceCount == expected) {
        found = &entry;
        value = "2";
        break;
      }
      if (entry.HealthyInstanceCount > 0) {
        found = &entry;
        value = "1";
        break;
      }
    }
    if (found) {
      lines.push_back(MetricLine("qavonserviceproducerhealthycount",
                                 {{"name", provider},
                                  {"healthytcount", std::to_string(found->HealthyInstanceCount)},
                                  {"servicename", servicename},
                                  {"notifiedperson", notifiedperson},
                                  {"normalcount", expected_text}},
                                 value));
    } else {
      // This line carries no servicename or notifiedperson labels.
      lines.push_back(MetricLine("qavonserviceproducerhealthycount",
                                 {{"name", provider}, {"healthytcount", "0"}, {"normalcount", expected_text}},
                                 "0"));
    }
  }
  return lines;
}

void Contrast(const Configer& config, const std::string& servicename, MetricsFile& file) {
  const ProducerJson live = GetserviceproducerlistJson(config, servicename);
  const auto baseline = config.ReadTextTable(servicename + ".serviceList");
  const std::string person = config.ReadText(servicename + ".notifiedperson");

  const std::vector<std::string> lines = ContrastLines(servicename, person, baseline, live);
  for (size_t i = 0; i < lines.size(); ++i) {
    // On a write failure the rest of this service's lines are dropped; the next service is still
    // processed.
    if (file.Write(lines[i])) {
      LogLine("写入" + servicename +
              (i == 0 ? "qavserviceproducercount失败 退出" : "qavonserviceproducerhealthycount失败 退出"));
      return;
    }
  }
}

Resp RunNacosproducerMonitor(const Configer& config) {
  static std::mutex running;
  std::lock_guard<std::mutex> lock(running);

  Error create_error;
  MetricsFile file(kStatusFile, &create_error);
  LogLine("调用接口产生nacos生产者状态");
  for (const std::string& servicename : config.ReadWords("global.servicelist")) {
    // Contrast runs even when the file failed to open; each service then stops at its first write.
    Contrast(config, servicename, file);
  }
  // Without the file there is nothing of this call to publish.
  if (create_error) return Resp{"400", *create_error};
  // Reached only with an open file, which holds every line that was written successfully.
  if (Error err = UpdateNacosMetrics(config, kStatusFile, kStatusJob)) return Resp{"400", *err};
  return Resp{"200", "调用成功。"};
}

}  // namespace opsgate
