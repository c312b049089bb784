#pragma once

#include <string>

#include "common/error.h"
#include "configstore/configer.h"

namespace opsgate {

// Replaces everything the Pushgateway at global.pushgatewayipport holds for
// job `metricsname` with the samples of the file `filename` (relative to the
// working directory): deletes the job's group, then posts the file. A curl
// failure or an HTTP status of 400 or above fails the step; a failed deletion
// skips the upload.
Error UpdateNacosMetrics(const Configer& config, const std::string& filename, const std::string& metricsname);

}  // namespace opsgate
