#pragma once

// One text message to a DingTalk custom robot secured by signing.

#include <string>
#include <string_view>

#include "common/error.h"
#include "configstore/configer.h"

namespace opsgate {

// Scheme, host and optional port of the robot service:
// dingdingwebhook.robotbaseurl without trailing "/", or the public service
// when that is empty.
std::string RobotBaseUrl(const Configer& config);

// Base64 (standard alphabet, padded) of the HMAC-SHA256 keyed with `secret`
// over timestamp, line feed, secret. Empty if the digest cannot be made.
std::string RobotSign(std::string_view timestamp, std::string_view secret);

// base + "/robot/send?access_token=…&timestamp=…&sign=…", each value
// percent-encoded as a query value.
std::string RobotSendUrl(std::string_view base_url, std::string_view access_token, std::string_view timestamp,
                         std::string_view sign);

// {"msgtype":"text","text":{"content":"<text>"}}
std::string RobotTextBody(std::string_view text);

// Judges the robot's reply body: success when the whole body is one JSON
// value that decodes and whose "errcode" is 0 or missing; a decoding
// failure's text, or "response error: " and the whole body otherwise.
Error CheckRobotReply(const std::string& body);

// Sends `text` to the robot at `base_url` that `access_token` names, signed
// with `secret`, and judges the reply. No error text holds the token, the
// secret or the signature.
Error SendRobotText(const std::string& base_url, const std::string& access_token, const std::string& secret,
                    const std::string& text);

}  // namespace opsgate
