#pragma once

// Rewriting the provider baselines of the configuration from the live Nacos
// catalogue, in a background task that reports to the notification interface.

#include <map>
#include <string>

#include "common/error.h"
#include "configstore/configer.h"
#include "configstore/store_slot.h"

namespace opsgate {

// The baseline text of a table from provider name to count text: a JSON object
// with its members in ascending byte order, written by the system's JSON writer.
std::string MapToJson(const std::map<std::string, std::string>& table);

// Sets `<servicename>.serviceList` in `config` (in memory only) to `text`.
void Writebackserviceconf(const std::string& servicename, const std::string& text, Configer& config);

// Sets the baseline of `servicename` in `config` from the live catalogue: each
// provider's name to the decimal text of its healthy instance count, the later
// entry winning for a repeated name. A failed query leaves the baseline as it
// was and comes back as the error.
Error Modifyonserviceconf(const std::string& servicename, Configer& config);

// The task itself: backs up the store in `configaddr`, waits
// global.delayupdateseconds, loads the configuration afresh into the slot,
// rebaselines every service of global.servicelist, writes the file back and
// sends the result text to global.rukalarminterface. Runs on the calling thread.
void AsyncBUpdateNacosStandardConf(StoreSlot& configaddr);

// Starts the task detached and returns at once. Tasks run one at a time, in
// the order of these calls; none is dropped.
void StartNacosStandardConfUpdate(StoreSlot& configaddr);

}  // namespace opsgate
