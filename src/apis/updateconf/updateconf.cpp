/*
 * Exposes two configuration jobs as handlers. The provider monitor runs synchronously and its Resp
 * is written. The baseline update is started in the background and answered at once.
 */
#include "apis/updateconf/updateconf.h"

#include "common/log.h"
#include "common/resp.h"
#include "methods/serviceproducer/baseline.h"
#include "methods/serviceproducer/contrast.h"

namespace opsgate {

HttpHandler UpdateNacosproducerMonitor(std::shared_ptr<Configer> config) {
  return [config](const HttpRequest&, HttpResponse& res) {
    BeginRespAnswer(res);
    WriteResp(res, RunNacosproducerMonitor(*config));
  };
}

HttpHandler UpdateNacosStandardConf(StoreSlot& configaddr) {
  // The slot is captured by reference, so it must outlive every copy of this handler.
  return [&configaddr](const HttpRequest&, HttpResponse& res) {
    BeginRespAnswer(res);
    LogLine("调用UpdateNacosStandardConf,开始更新配置流程");
    // Returns before the update finishes, so the fixed "200" Resp says nothing about how the
    // update turns out.
    StartNacosStandardConfUpdate(configaddr);
    WriteResp(res, Resp{"200", "调用成功，异步执行更新操作。"});
  };
}

}  // namespace opsgate
