/*
 * Routes each alert to a robot from the configuration's robot table and sends it a fixed text.
 * Sendmessage takes project and env from the alert's labels, or the default entry for both.
 * SendThrough reads the table and resolves credentials with FindRobot, and SendRobotText delivers
 * the message. The member helpers share one error style that names the missing or mistyped member
 * by its quoted path.
 */
#include "methods/dingding/sendmessage.h"

#include "common/log.h"
#include "methods/dingding/robot.h"

namespace opsgate {

namespace {

constexpr char kDefaultRobot[] = "default";
constexpr char kLabelledText[] = "alert这是bu普通消息";
constexpr char kDefaultText[] = "alert这是普通消息";
constexpr char kSendFailed[] = "发送消息失败，失败信息为:";

// The member `name` of object `parent`, or an error naming it by `path`.
Error Member(const nlohmann::json& parent, const std::string& name, const std::string& path,
             const nlohmann::json** out) {
  auto it = parent.find(name);
  if (it == parent.end()) return Fail(std::string(kRobotTableKey) + ": no member " + path);
  *out = &*it;
  return std::nullopt;
}

Error ObjectMember(const nlohmann::json& parent, const std::string& name, const std::string& path,
                   const nlohmann::json** out) {
  if (Error err = Member(parent, name, path, out)) return err;
  if (!(*out)->is_object()) return Fail(std::string(kRobotTableKey) + ": member " + path + " is not an object");
  return std::nullopt;
}

Error TextMember(const nlohmann::json& parent, const std::string& name, const std::string& path,
                 std::string* out) {
  const nlohmann::json* value = nullptr;
  if (Error err = Member(parent, name, path, &value)) return err;
  if (!value->is_string()) return Fail(std::string(kRobotTableKey) + ": member " + path + " is not a string");
  *out = value->get<std::string>();
  return std::nullopt;
}

// Looks up the robot and sends `text` through it.
Error SendThrough(const Configer& config, const std::string& project, const std::string& env,
                  const std::string& text) {
  RobotCredentials robot;
  // The table is read afresh for every message: a reloaded file applies at once.
  if (Error err = FindRobot(config.ReadTable(kRobotTableKey), project, env, &robot)) return err;
  return SendRobotText(RobotBaseUrl(config), robot.access_token, robot.secret, text);
}

}  // namespace

Error FindRobot(const nlohmann::json& table, const std::string& project, const std::string& env,
                RobotCredentials* out) {
  // Each name in a path is quoted with QuoteText. If project web has no env prod, the error ends
  // in: no member "web"."prod".
  const std::string project_path = QuoteText(project);
  const std::string env_path = project_path + "." + QuoteText(env);
  const nlohmann::json* in_project = nullptr;
  const nlohmann::json* robot = nullptr;
  // Checks run outermost first and stop at the first failure. The access token is stored before
  // the secret is checked, so a failed lookup can leave out partly filled.
  if (!table.is_object()) return Fail(std::string(kRobotTableKey) + " is not an object");
  if (Error err = ObjectMember(table, project, project_path, &in_project)) return err;
  if (Error err = ObjectMember(*in_project, env, env_path, &robot)) return err;
  if (Error err = TextMember(*robot, "accessToken", env_path + ".\"accessToken\"", &out->access_token)) return err;
  return TextMember(*robot, "secret", env_path + ".\"secret\"", &out->secret);
}

Error Sendmessage(const Configer& config, const Alarmdata& data) {
  Error result;
  for (const AlarmAlert& j : data.Alerts) {
    PrintLine(" j.Labels.Env is:", j.Labels.Env, "j.Labels.Project is:", j.Labels.Project);
    // A labelled robot is chosen only when both labels are non-empty; otherwise both lookup keys
    // are kDefaultRobot. The message text also differs between the two cases.
    const bool by_labels = !j.Labels.Env.empty() && !j.Labels.Project.empty();
    Error err = by_labels ? SendThrough(config, j.Labels.Project, j.Labels.Env, kLabelledText)
                          : SendThrough(config, kDefaultRobot, kDefaultRobot, kDefaultText);
    if (err) {
      PrintLine(kSendFailed, err);
    } else {
      PrintLine("发送消息成功，消息为");
    }
    // Each outcome, success included, overwrites the previous one, so an earlier failure is lost
    // when a later alert succeeds.
    result = std::move(err);
  }
  return result;
}

Error Sendmessagetest(const Configer& config, const std::string& text) {
  Error err = SendThrough(config, kDefaultRobot, kDefaultRobot, text);
  if (err) {
    PrintLine(kSendFailed, err);
  } else {
    PrintLine("发送消息成功");
  }
  return err;
}

}  // namespace opsgate
