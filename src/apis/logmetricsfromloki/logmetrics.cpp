/*
 * Wraps the error-log metrics job in a handler that begins the Resp answer, runs the job once, and
 * writes its Resp only when the job returns one.
 */
#include "apis/logmetricsfromloki/logmetrics.h"

#include "common/resp.h"
#include "methods/lokire/logmetrics.h"

namespace opsgate {

HttpHandler UpdatetargetlogMetrics(std::shared_ptr<Configer> config) {
  return [config](const HttpRequest&, HttpResponse& response) {
    BeginRespAnswer(response);
    if (std::optional<Resp> resp = RunTargetlogMetrics(*config)) WriteResp(response, *resp);
  };
}

}  // namespace opsgate
