/*
 * Builds a store, loads it once, and reports a failed load through a callback and an optional
 * error out-parameter, while still returning the store.
 */
#include "configstore/store_slot.h"

namespace opsgate {

std::shared_ptr<Configer> NewLoadedConfiger(const std::string& dir, const std::string& stem,
                                            const std::string& type,
                                            const std::function<void(std::string_view)>& report,
                                            Error* load_error) {
  auto store = std::make_shared<Configer>(dir, stem, type);
  auto result = store->Load();
  if (result.status == Configer::LoadStatus::kNotFound) {
    report("找不到配置文件..");
  } else if (result.status == Configer::LoadStatus::kFailed) {
    report("配置文件出错..");
  }
  // Left untouched on success, so whatever the caller put there is kept.
  if (load_error && result.status != Configer::LoadStatus::kOk) *load_error = result.error;
  return store;
}

}  // namespace opsgate
