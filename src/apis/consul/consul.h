#pragma once

// Handlers of the target and alert-rule registry. Each answers one Resp line
// per item, in item order.

#include <memory>

#include "configstore/configer.h"
#include "server/http_types.h"

namespace opsgate {

// "/registereditem": one Registration_nformation in the JSON body.
HttpHandler RegisteredItem(std::shared_ptr<Configer> config);
// "/registereditems": Registration_nformations in the JSON body.
HttpHandler RegisteredItems(std::shared_ptr<Configer> config);
// "/downlineitemsget": service ids in the form values "itemid".
HttpHandler DownlineItemsget(std::shared_ptr<Configer> config);
// "/downlineitemspost": Ddownline_nformations in the JSON body.
HttpHandler DownlineItemspost(std::shared_ptr<Configer> config);

// "/registeredalarm": one Registration_Alarm in the JSON body.
HttpHandler RegisteredAlarm(std::shared_ptr<Configer> config);
// "/registeredalarms": Registration_Alarms in the JSON body.
HttpHandler RegisteredAlarms(std::shared_ptr<Configer> config);
// "/downlinealarmget" and "/downlinealarmpost": rule names in the form
// values "alarmid".
HttpHandler DownlineAlarmsget(std::shared_ptr<Configer> config);

}  // namespace opsgate
