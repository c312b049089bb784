#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace opsgate {

namespace {

std::mutex& OutputMutex() {
  static std::mutex m;
  return m;
}

// Writes all of `text` to `fd`, retrying short writes, while holding the
// process-wide output lock so that two messages never interleave.
void WriteAll(int fd, const std::string& text) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

namespace logdetail {

std::string Join(std::initializer_list<std::string> items) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    out += item;
    first = false;
  }
  return out;
}

void WriteStderr(const std::string& line) { WriteAll(STDERR_FILENO, line); }
void WriteStdout(const std::string& line) { WriteAll(STDOUT_FILENO, line); }

}  // namespace logdetail

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

}  // namespace opsgate
