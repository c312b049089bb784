/*
 * Replaces a Pushgateway job's metrics through two curl runs: a DELETE of the job's group, then a
 * POST of a metrics file. RunPushgatewayStep adds a --write-out trailer to each run, so the HTTP
 * status can be read back from curl's output and turned into an Error. UpdateNacosMetrics stops at
 * the first step that fails.
 */
#include "methods/serviceproducer/pushgateway.h"

#include <vector>

#include "common/curl_runner.h"
#include "common/log.h"

namespace opsgate {

namespace {

std::string JobAddress(const Configer& config, const std::string& metricsname) {
  return "http://" + config.ReadText("global.pushgatewayipport") + "/metrics/job/" + metricsname;
}

// Runs curl with `args` plus a trailer that reports the HTTP status after the
// reply; a curl failure or a status of 400 or above is an error.
Error RunPushgatewayStep(std::vector<std::string> args) {
  // The marker starts with a newline, so it stands apart from a reply body that does not end in
  // one; rfind takes the last occurrence, which is the trailer.
  static const std::string kMarker = "\n--opsgate-http-status:";
  args.insert(args.begin(), {"--write-out", kMarker + "%{http_code}"});
  CurlRun run = SpawnCurl(args, true);
  if (run.start_error) return run.start_error;
  if (run.wait_error) return run.wait_error;
  size_t at = run.output.rfind(kMarker);
  if (at == std::string::npos) return Fail("no HTTP status in curl's output");
  std::string reply = run.output.substr(0, at);
  // The status digits follow the marker directly: "...\n--opsgate-http-status:404" yields 404. The
  // reply before the marker is only used for the error text, with its trailing line breaks
  // removed.
  int status = std::atoi(run.output.c_str() + at + kMarker.size());
  if (status >= 400) {
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
    return Fail("Pushgateway answered HTTP status " + std::to_string(status) + ": " + reply);
  }
  return std::nullopt;
}

}  // namespace

Error UpdateNacosMetrics(const Configer& config, const std::string& filename, const std::string& metricsname) {
  // A failed DELETE returns before the POST, so the file is never uploaded on top of the old
  // group.
  Error err = RunPushgatewayStep({"-XDELETE", JobAddress(config, metricsname)});
  if (err) {
    LogLine("删除 serviceproducer 指标报错 err 继续执行");
    return err;
  }
  LogLine("DELETE serviceproducer SECCESS");

  err = RunPushgatewayStep({"-XPOST", "--data-binary", "@" + filename, JobAddress(config, metricsname)});
  if (err) {
    LogLine("上传指标报错 err 继续执行");
    return err;
  }
  LogLine("UPLOAD serviceproducer SECCESS");
  return std::nullopt;
}

}  // namespace opsgate
