#pragma once

// Alertmanager's webhook receiver and the robot test endpoint. Both answer
// status 200 with an empty body whatever happens; outcomes show only on
// standard output.

#include <memory>

#include "configstore/configer.h"
#include "server/http_types.h"

namespace opsgate {

// /dingdingrobotsend: one DingTalk message per alert of the posted batch.
HttpHandler DingdingrobotSend(std::shared_ptr<Configer> config);

// /dingdingrobotsendtest: one test message through the default robot.
HttpHandler DingdingrobotSendtest(std::shared_ptr<Configer> config);

}  // namespace opsgate
