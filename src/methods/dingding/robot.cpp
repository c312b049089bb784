/*
 * Sends one signed text message to a robot endpoint and judges its reply. SendRobotText makes one
 * millisecond timestamp and signs it with RobotSign. RobotSendUrl puts token, timestamp and
 * signature in the query, RobotTextBody builds the posted JSON, and CheckRobotReply judges the
 * reply body. The timestamp string is made once, so the signed value and the sent value are the
 * same text.
 */
#include "methods/dingding/robot.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>

#include "common/http_client.h"
#include "common/json_decode.h"
#include "common/json_writer.h"
#include "common/urlenc.h"

namespace opsgate {

namespace {

constexpr char kPublicRobotService[] = "https://oapi.dingtalk.com";

// Milliseconds since the Unix epoch from the system clock, in decimal.
std::string NowMillis() {
  using namespace std::chrono;
  return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether nothing but blanks follows the first JSON value of `text`, which
// has decoded as an object or null (any other value fails to decode): the
// whole body is the reply, so text after that value makes it no JSON.
bool OnlyBlanksAfterFirstValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  // The value is either the null literal or a bracketed value whose end is found by counting
  // brackets outside strings; a backslash inside a string skips the escaped byte. Example:
  // {"errcode":0} x stops after the brace, then finds x, so the result is false.
  if (text.compare(i, 4, "null") == 0) {
    i += 4;
  } else {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++i;
        break;
      }
    }
  }
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i == text.size();
}

}  // namespace

// Trailing slashes are stripped so that appending "/robot/send" never produces a doubled slash.
std::string RobotBaseUrl(const Configer& config) {
  std::string base = config.ReadText("dingdingwebhook.robotbaseurl");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? kPublicRobotService : base;
}

std::string RobotSign(std::string_view timestamp, std::string_view secret) {
  std::string text;
  text.reserve(timestamp.size() + 1 + secret.size());
  text.append(timestamp).append("\n").append(secret);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  static const unsigned char kNoKey = 0;
  // An empty secret passes the address of kNoKey with length zero, so HMAC never receives a null
  // key pointer.
  const void* key = secret.empty() ? &kNoKey : static_cast<const void*>(secret.data());
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), digest, &digest_len) == nullptr)
    return "";
  // Base64 needs four characters per started three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. A 32-byte SHA-256 digest gives 45, and resizing to the returned 44
  // drops the NUL.
  std::string sign(4 * ((digest_len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(sign.data()), digest, static_cast<int>(digest_len));
  sign.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return sign;
}

std::string RobotSendUrl(std::string_view base_url, std::string_view access_token, std::string_view timestamp,
                         std::string_view sign) {
  std::string url(base_url);
  url += "/robot/send?access_token=";
  url += QueryEscape(access_token);
  url += "&timestamp=";
  url += QueryEscape(timestamp);
  url += "&sign=";
  url += QueryEscape(sign);
  return url;
}

std::string RobotTextBody(std::string_view text) {
  JsonWriter w;
  w.BeginObject().Key("msgtype").String("text").Key("text").BeginObject().Key("content").String(text);
  w.EndObject().EndObject();
  return w.Take();
}

Error CheckRobotReply(const std::string& body) {
  int64_t errcode = 0;
  std::string errmsg;
  JsonFields reply("RobotReply");
  reply.Int("errcode", &errcode).Text("errmsg", &errmsg);
  // Decoding runs first, so its error takes precedence. A missing errcode stays 0 and counts as
  // success.
  if (Error err = DecodeJsonBody(body, reply)) return err;
  if (!OnlyBlanksAfterFirstValue(body)) return Fail("invalid text after the JSON value");
  if (errcode != 0) return Fail("response error: " + body);
  return std::nullopt;
}

Error SendRobotText(const std::string& base_url, const std::string& access_token, const std::string& secret,
                    const std::string& text) {
  const std::string timestamp = NowMillis();
  const std::string sign = RobotSign(timestamp, secret);
  if (sign.empty()) return Fail("cannot sign the robot request");
  HttpClientRequest request;
  request.method = "POST";
  request.url = RobotSendUrl(base_url, access_token, timestamp, sign);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = RobotTextBody(text);
  HttpClientResult result = HttpExchange(request);
  if (!result.ok()) return Fail(result.error_text);
  return CheckRobotReply(result.reply.body);
}

}  // namespace opsgate
