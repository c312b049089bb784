/*
 * Loads a fresh configuration store and writes backups of an existing one, named from the local
 * time at second resolution, so two backups within one second share a name and the later replaces
 * the earlier.
 */
#include "methods/serviceproducer/confstore.h"

#include <ctime>

#include "common/log.h"
#include "configstore/store_slot.h"

namespace opsgate {

std::shared_ptr<Configer> CreateNewconfiger(const std::string& relativedir, const std::string& filename,
                                            const std::string& file_suffix, Error* load_error) {
  return NewLoadedConfiger(relativedir, filename, file_suffix, [](std::string_view m) { LogLine(m); }, load_error);
}

std::string BackupFileName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S.ini", &local);
  return buf;
}

Error Backproduceconf(const Configer& config) {
  return config.WriteCopy(BackupFileName());
}

}  // namespace opsgate
