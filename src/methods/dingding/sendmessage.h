#pragma once

// Alerts to DingTalk robots: one message per alert, the robot chosen by the
// alert's project and env labels from the robot table of the configuration.

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "configstore/configer.h"
#include "methods/dingding/alarmdata.h"

namespace opsgate {

// The configuration key of the robot table: project, then env, then a robot
// object with the members "accessToken" and "secret".
inline constexpr char kRobotTableKey[] = "dingdingwebhook.listrebots";

struct RobotCredentials {
  std::string access_token;
  std::string secret;
};

// The robot at `project`, then `env`, of `table` (names matched exactly).
// The error names the member that is missing or of the wrong kind.
Error FindRobot(const nlohmann::json& table, const std::string& project, const std::string& env,
                RobotCredentials* out);

// Sends one message per alert, in order, each to the robot of its labels (the
// default robot when project or env is empty); prints each alert's labels and
// the outcome of its send. A failure never stops the batch. Returns the
// outcome of the last alert (none without alerts).
Error Sendmessage(const Configer& config, const Alarmdata& data);

// Sends `text` through the default robot and prints the outcome.
Error Sendmessagetest(const Configer& config, const std::string& text);

}  // namespace opsgate
