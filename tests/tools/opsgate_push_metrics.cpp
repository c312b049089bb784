// Replaces one Pushgateway job with a metrics file, the way the metrics
// endpoints do, using ./conf/config.ini of the working directory.
// Usage: opsgate_push_metrics FILE JOB
// Prints "ok" or "error: <text>" on standard output; exits 0 or 1.

#include <iostream>

#include "common/log.h"
#include "methods/serviceproducer/confstore.h"
#include "methods/serviceproducer/pushgateway.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " FILE JOB\n";
    return 2;
  }
  auto store = opsgate::CreateNewconfiger("./conf/", "config", "ini");
  opsgate::Error err = opsgate::UpdateNacosMetrics(*store, argv[1], argv[2]);
  if (err) {
    opsgate::PrintLine("error:", *err);
    return 1;
  }
  opsgate::PrintLine("ok");
  return 0;
}
