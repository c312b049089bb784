/*
 * Runs the error-log metrics job. For each configured log name it queries Loki for the filtered
 * lines of the current window and matches each line against the log's pattern. It writes a count
 * line plus one detail line per match into the metrics file, then publishes that file under the
 * log's job. RunTargetlogMetrics holds a process-wide mutex for the whole call, opens and
 * truncates the file once, and reuses one PatternCache across logs.
 */
#include "methods/lokire/logmetrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "common/metrics_text.h"
#include "common/utf8.h"
#include "methods/lokire/getlogfromloki.h"
#include "methods/serviceproducer/pushgateway.h"

namespace opsgate {

namespace {

// Every call cuts and uploads the same file, so calls take turns.
std::mutex& JobMutex() {
  // A function-local static is built on first use in a thread-safe way, so no start-up order
  // matters.
  static std::mutex m;
  return m;
}

// The metrics file of one call, closed when the call ends.
class MetricsFile {
 public:
  MetricsFile() = default;
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;
  ~MetricsFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Create(const std::string& path) {
    // O_TRUNC empties the file left by an earlier call; the 0666 mode is still reduced by the
    // process umask.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Fail("open " + path + ": " + std::strerror(errno));
    path_ = path;
    return std::nullopt;
  }

  Error Write(std::string_view data) {
    // write may take fewer bytes than asked, so the loop resumes where it stopped and retries a
    // call interrupted by a signal.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail("write " + path_ + ": " + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The log's pattern, compiled again only when its text changes.
class PatternCache {
 public:
  // The compiled pattern, or null with `error` set.
  const RE2* Get(const std::string& log, const std::string& text, std::string* error) {
    // A failed compile is kept as well, so the same bad text is reported on every call without
    // recompiling until the text changes.
    if (!pattern_ || text_ != text) {
      // RE2::Quiet stops RE2 from logging the parse error itself; the error is read back through
      // error() below.
      pattern_ = std::make_unique<RE2>(text, RE2::Quiet);
      text_ = text;
    }
    if (!pattern_->ok()) {
      *error = "error parsing regexp of " + log + ".regex: " + pattern_->error();
      return nullptr;
    }
    return pattern_.get();
  }

 private:
  std::unique_ptr<RE2> pattern_;
  std::string text_;
};

std::string Bracketed(const std::vector<std::string>& words) {
  std::string text = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ' ';
    text += words[i];
  }
  return text + "]";
}

}  // namespace

std::string LokiFilterChain(const std::vector<std::string>& include, const std::vector<std::string>& exclude) {
  std::string chain;
  // Example: include {"timeout"} and exclude {"debug"} give |~`timeout`!~`debug`, with each filter
  // text placed between backticks unchanged.
  for (const auto& filter : include) chain += "|~`" + filter + "`";
  for (const auto& filter : exclude) chain += "!~`" + filter + "`";
  return chain;
}

std::vector<std::vector<std::string>> FindSubmatches(const RE2& pattern, std::string_view text, size_t limit) {
  std::vector<std::vector<std::string>> matches;
  // Slot 0 receives the whole match and slots 1..n the groups.
  const int entries = pattern.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> found(static_cast<size_t>(entries));
  const re2::StringPiece subject(text.data(), text.size());
  size_t pos = 0;
  size_t previous_end = std::string_view::npos;
  while (matches.size() < limit && pos <= text.size()) {
    if (!pattern.Match(subject, pos, text.size(), RE2::UNANCHORED, found.data(), entries)) break;
    const size_t start = static_cast<size_t>(found[0].data() - subject.data());
    const size_t end = start + found[0].size();
    bool accept = true;
    // Trace for a* on "baa": at 0 an empty match is kept and pos steps to 1. At 1, "aa" is kept
    // and pos moves to 3. At 3 the empty match abuts "aa" and is dropped, pos becomes 4 and the
    // loop ends, giving [""] and ["aa"].
    if (end == pos) {
      // An empty match: not allowed to abut the previous match; step one character.
      if (start == previous_end) accept = false;
      size_t width = pos < text.size() ? Utf8SequenceLength(text, pos) : 1;
      // Stepping by a whole UTF-8 sequence keeps the next search from starting inside a character;
      // a zero width still advances one byte so pos always grows.
      pos += width == 0 ? 1 : width;
    } else {
      pos = end;
    }
    previous_end = end;
    if (!accept) continue;
    std::vector<std::string> match;
    match.reserve(found.size());
    for (const auto& piece : found) {
      match.push_back(piece.data() == nullptr ? std::string() : std::string(piece.data(), piece.size()));
    }
    matches.push_back(std::move(match));
  }
  return matches;
}

std::string ErrorLogCountLine(const std::string& log, const std::string& filters, size_t count) {
  return MetricLine("errorlognum", {{"name", log}, {"type", filters}}, std::to_string(count));
}

std::string ErrorLogDetailLines(const std::string& log, const std::string& filters, int64_t flag,
                                const std::vector<std::string>& label_names,
                                const std::vector<std::vector<std::string>>& matches) {
  std::string lines;
  for (const auto& match : matches) {
    MetricLabels labels = {{"re", filters}, {"flag", std::to_string(flag)}};
    // Example: label names {"code"} with match {"E42 failed", "E42"} add code="E42" after re and
    // flag.
    if (match.size() == label_names.size() + 1) {
      for (size_t i = 0; i < label_names.size(); ++i) labels.emplace_back(label_names[i], match[i + 1]);
    }
    lines += MetricLine(log, labels, "1");
  }
  return lines;
}

std::optional<Resp> RunTargetlogMetrics(const Configer& config) {
  // The lock is held through every query and push, so a second call waits for the entire job.
  std::lock_guard<std::mutex> turn(JobMutex());
  LogLine("调用接口产出日志");
  Resp result;

  const std::vector<std::string> logs = config.ReadWords("mixedformat.logs");
  const std::string scope = config.ReadText("mixedformat.collectionscopeseconds");
  const std::string latency = config.ReadText("mixedformat.latencycollectionseconds");
  const std::string lokiipport = config.ReadText("mixedformat.lokiipport");

  MetricsFile file;
  if (Error err = file.Create(kLogStatusFile)) {
    LogLine(err);
    return Resp{"400", *err};
  }
  LogLine(Bracketed(logs));

  int64_t count = 0;
  PatternCache patterns;
  for (const auto& log : logs) {
    // These settings come from fixed can_logs keys, so every log name gets the same selector,
    // filters and limit; only label_name and regex are read per log.
    const nlohmann::json label_list = config.ReadTable("can_logs.label_list");
    const std::string filters =
        LokiFilterChain(config.ReadWords("can_logs.lokire"), config.ReadWords("can_logs.lokiexclre"));
    const std::vector<std::string> label_names = config.ReadWords(log + ".label_name");
    const std::string recordslimit = config.ReadText("can_logs.recordslimit");

    LokiLogLines found = Getlogfromlokippre(lokiipport, label_list, std::chrono::system_clock::now(), latency,
                                            scope, recordslimit, filters);
    if (found.error) {
      result = Resp{"400", *found.error};
      break;
    }
    LogLine(log, "的数据是:", found.loglists.size());

    if (!found.loglists.empty()) {
      const std::string count_line = ErrorLogCountLine(log, filters, found.loglists.size());
      std::string errorloglist;
      std::string pattern_error;
      for (const auto& line : found.loglists) {
        // The pattern is fetched for every line, but the cache compiles only when the regex text
        // differs from the last one.
        const RE2* pattern = patterns.Get(log, config.ReadText(log + ".regex"), &pattern_error);
        if (pattern == nullptr) break;
        // count runs across all logs of this call and becomes the flag of each detail line, shared
        // by all matches of that line; each line yields at most label_names.size()+1 matches.
        ++count;
        errorloglist += ErrorLogDetailLines(log, filters, count, label_names,
                                            FindSubmatches(*pattern, line, label_names.size() + 1));
      }
      // On a bad pattern nothing of this log is written or pushed, and later logs are not visited.
      if (!pattern_error.empty()) {
        LogLine(pattern_error);
        result = Resp{"400", pattern_error};
        break;
      }
      if (file.Write(count_line)) {
        LogLine("写入" + log + "错误日志数量失败 退出");
        return std::nullopt;
      }
      if (file.Write(errorloglist)) {
        LogLine("写入" + log + "错误详细失败 退出");
        return std::nullopt;
      }
    }

    // Runs for every log that got an answer, even one with no lines, publishing the file with
    // everything written so far in this call; a failed push sets 400, but the loop continues.
    if (Error err = UpdateNacosMetrics(config, kLogStatusFile, log + "metrics_errors")) result = Resp{"400", *err};
  }

  // Code is 400 only if a step above set it; otherwise the call reports success.
  if (result.Code != "400") result = Resp{"200", "调用成功。"};
  return result;
}

}  // namespace opsgate
