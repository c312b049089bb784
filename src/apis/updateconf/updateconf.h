#pragma once

#include <memory>

#include "configstore/configer.h"
#include "configstore/store_slot.h"
#include "server/http_types.h"

namespace opsgate {

// /updateNacosproducerMonitor: compares every configured service's live
// providers with its baseline and publishes the result; answers one Resp line.
HttpHandler UpdateNacosproducerMonitor(std::shared_ptr<Configer> config);

// /updatenacosstandardconf: starts the background baseline update with the
// slot and answers at once.
HttpHandler UpdateNacosStandardConf(StoreSlot& configaddr);

}  // namespace opsgate
