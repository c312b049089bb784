#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "configstore/configer.h"

namespace opsgate {

// A new, unwatched store loaded once; load failures go to the standard logger,
// and their error text to `load_error` when set.
std::shared_ptr<Configer> CreateNewconfiger(const std::string& relativedir, const std::string& filename,
                                            const std::string& file_suffix, Error* load_error = nullptr);

// Writes a copy of `config` to "<YYYYMMDDHHMMSS>.ini" (local time) in the
// working directory, replacing a file of that name.
Error Backproduceconf(const Configer& config);

// The backup name for the current local time.
std::string BackupFileName();

}  // namespace opsgate
