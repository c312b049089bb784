#pragma once

#include <memory>

#include "configstore/configer.h"
#include "server/http_types.h"

namespace opsgate {

// /transfertoloki: an "OPTIONS" request gets the cross-origin preflight
// answer; any other request carries one log record as JSON, which is pushed
// to the Loki at qaverrorserverlogtopg.lokiipport as one stream entry.
HttpHandler TransferToLoki(std::shared_ptr<Configer> config);

}  // namespace opsgate
