// opsgate: registers monitoring targets and alert rules, forwards alerts to
// DingTalk robots, turns Loki error lines and Nacos provider counts into
// Pushgateway metrics, and forwards log records to Loki.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apis/consul/consul.h"
#include "apis/dingding/dingding.h"
#include "apis/logmetricsfromloki/logmetrics.h"
#include "apis/transfertoloki/transfertoloki.h"
#include "apis/updateconf/updateconf.h"
#include "common/flags.h"
#include "common/log.h"
#include "configstore/store_slot.h"
#include "server/http_server.h"
#include "server/router.h"

namespace opsgate {
namespace {

// Accepted so that callers may pass them; nothing reads them afterwards.
struct Flags {
  std::string istask;
  std::string project;
  std::string operate;
  std::string logtype;
};

Flags parseArgs(int argc, char** argv) {
  Flags flags;
  FlagSet set(argc > 0 ? argv[0] : "opsgate");
  set.Text(&flags.istask, "istask", "false", "-istask false;-istask true");
  set.Text(&flags.project, "project", "qaverrorserverlogtopg", "-project qaverrorserverlogtopg");
  set.Text(&flags.operate, "operate", "qavserverlogtopg", "-operate qavserverlogtopg;-operate qavservertypelogtopg");
  set.Text(&flags.logtype, "logtype", "ERROR", "-logtype ERROR;-logtype INFO");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (set.Parse(args)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp: {
      std::string usage = set.Usage();
      ::write(STDOUT_FILENO, usage.data(), usage.size());
      ::_exit(0);
    }
    case FlagSet::Outcome::kError: {
      std::string text = set.error() + "\n" + set.Usage();
      ::write(STDERR_FILENO, text.data(), text.size());
      ::_exit(2);
    }
  }
  return flags;
}

struct Endpoint {
  const char* path;
  HttpHandler handler;
};

}  // namespace
}  // namespace opsgate

int main(int argc, char** argv) {
  using namespace opsgate;
  parseArgs(argc, argv);

  StoreSlot config(NewLoadedConfiger("./conf/", "config", "ini", [](std::string_view m) { PrintLine(m); }));
  std::shared_ptr<Configer> store = config.load();
  store->StartWatch();
  store->OnConfigChange([](const std::string& path) { PrintLine("Config file changed:", path); });

  // The endpoint table: path, and the handler its factory makes from what it
  // is given (the start-up store, or the slot for the baseline task).
  const std::vector<Endpoint> endpoints = {
      {"/registereditem", RegisteredItem(store)},
      {"/registereditems", RegisteredItems(store)},
      {"/downlineitemsget", DownlineItemsget(store)},
      {"/downlineitemspost", DownlineItemspost(store)},
      {"/registeredalarm", RegisteredAlarm(store)},
      {"/registeredalarms", RegisteredAlarms(store)},
      {"/downlinealarmget", DownlineAlarmsget(store)},
      {"/downlinealarmpost", DownlineAlarmsget(store)},
      {"/updatenacosstandardconf", UpdateNacosStandardConf(config)},
      {"/updateNacosproducerMonitor", UpdateNacosproducerMonitor(store)},
      {"/updatetargetlogMetrics", UpdatetargetlogMetrics(store)},
      {"/dingdingrobotsend", DingdingrobotSend(store)},
      {"/dingdingrobotsendtest", DingdingrobotSendtest(store)},
      {"/transfertoloki", TransferToLoki(store)},
  };

  Router router;
  for (const auto& endpoint : endpoints) router.Handle(endpoint.path, endpoint.handler);

  std::string error;
  ServeHttp("0.0.0.0:" + store->ReadText("global.serviceport"), router, &error);
  // Listening failed: end at once; background work is cut off.
  ::_exit(0);
}
