#pragma once

#include <memory>

#include "configstore/configer.h"
#include "server/http_types.h"

namespace opsgate {

// /updatetargetlogMetrics: runs the error-log metrics job once and answers
// with its result record. Query, header fields and body are ignored.
HttpHandler UpdatetargetlogMetrics(std::shared_ptr<Configer> config);

}  // namespace opsgate
