#pragma once

// Runs the curl command-line tool, found through PATH, with an argument list
// and no shell: standard input from /dev/null, standard error discarded,
// standard output captured or discarded. No time limit: the caller waits.

#include <string>
#include <vector>

#include "common/error.h"

namespace opsgate {

// How one curl run went, before any caller's interpretation.
struct CurlRun {
  Error start_error;  // set when curl could not be started; nothing else is then set
  Error wait_error;   // "exit status N" or "signal: …" for an abnormal end
  std::string output; // everything curl wrote to standard output (when captured)
};

// The one place that starts curl.
CurlRun SpawnCurl(const std::vector<std::string>& args, bool capture_output);

struct CurlOutcome {
  std::string code;    // "200", "503" (not started) or "504" (ended abnormally)
  std::string output;  // curl's standard output, bytes unchanged
  Error error;         // the start error with "503", the wait error with "504"
};

// Captures the output; on an abnormal end prints
// "等待进程退出失败,错误详情： <error>" on standard output.
CurlOutcome RunCurl(const std::vector<std::string>& args);

// Discards the output; gives the start error, else the wait error, else none.
// Prints nothing.
Error RunCurlQuiet(const std::vector<std::string>& args);

}  // namespace opsgate
