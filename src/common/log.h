#pragma once

// The two output channels of the process.
//
// LogLine writes to standard error with the "YYYY/MM/DD HH:MM:SS " local-time
// prefix; PrintLine writes a plain line to standard output. Items are joined by
// one blank and the line ends with a line feed. Each message reaches its file
// descriptor whole, in one write where the kernel allows, never interleaved
// with another thread's message and never held in a buffer.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace opsgate {

namespace logdetail {

inline std::string Item(std::string_view s) { return std::string(s); }
inline std::string Item(const std::string& s) { return s; }
inline std::string Item(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string Item(const Error& e) { return e ? *e : std::string("none"); }
template <typename T>
  requires std::is_arithmetic_v<T>
std::string Item(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return std::to_string(v);
  }
}

std::string Join(std::initializer_list<std::string> items);
void WriteStderr(const std::string& line);
void WriteStdout(const std::string& line);

}  // namespace logdetail

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string LogPrefix();

template <typename... Items>
void LogLine(const Items&... items) {
  logdetail::WriteStderr(LogPrefix() + logdetail::Join({logdetail::Item(items)...}) + "\n");
}

template <typename... Items>
void PrintLine(const Items&... items) {
  logdetail::WriteStdout(logdetail::Join({logdetail::Item(items)...}) + "\n");
}

}  // namespace opsgate
