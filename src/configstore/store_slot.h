#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "configstore/configer.h"

namespace opsgate {

// The one place that holds the store used by the baseline task; read and
// replaced atomically.
using StoreSlot = std::atomic<std::shared_ptr<Configer>>;

// A new store for `dir`, `stem` and `type`, loaded once. A failed load is told
// to `report` as "找不到配置文件.." when no file is found and "配置文件出错.."
// otherwise, and its error text given in `load_error` when set; the store is
// returned all the same.
std::shared_ptr<Configer> NewLoadedConfiger(const std::string& dir, const std::string& stem,
                                            const std::string& type,
                                            const std::function<void(std::string_view)>& report,
                                            Error* load_error = nullptr);

}  // namespace opsgate
