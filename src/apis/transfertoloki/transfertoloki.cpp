/*
 * Serves one route that either answers a cross-origin preflight or forwards a posted log record to
 * Loki. A non-OPTIONS request is decoded into a record and turned into a push body stamped with
 * the current time. The body is POSTed through HttpExchange to an address read from the
 * configuration on each request. SetAnswerFields sets the shared cross-origin fields for all three
 * answer kinds: preflight, success and failure. A transport failure and a Loki status of 300 or
 * above both become a 403 carrying the reason.
 */
#include "apis/transfertoloki/transfertoloki.h"

#include <chrono>
#include <string>

#include "common/http_client.h"
#include "common/log.h"
#include "methods/lokidata/lokipush.h"

namespace opsgate {

namespace {

// The answer kind decides which cross-origin fields SetAnswerFields writes.
enum class Answer { kPreflight, kDone, kFailed };

// The cross-origin fields; the origin is echoed only when the request named one.
void SetAnswerFields(const HttpRequest& request, HttpResponse& response, Answer answer) {
  if (request.HasHeader("Origin")) response.SetHeader("Access-Control-Allow-Origin", request.Header("Origin"));
  response.SetHeader("Content-Type", "application/json");
  response.SetHeader("Access-Control-Allow-Methods", "POST,GET,PUT,DELETE,OPTIONS");
  // A preflight allows only content-type; the other answers list four header names.
  response.SetHeader("Access-Control-Allow-Headers", answer == Answer::kPreflight
                                                         ? "content-type"
                                                         : "Origin, X-Requested-With, Content-Type, Accept");
  response.SetHeader("Access-Control-Max-Age", "31536000");
  // Failed answers leave out Allow-Credentials.
  if (answer != Answer::kFailed) response.SetHeader("Access-Control-Allow-Credentials", "true");
}

void AnswerFailed(const HttpRequest& request, HttpResponse& response, const std::string& text) {
  SetAnswerFields(request, response, Answer::kFailed);
  response.status = 403;
  response.Write(text);
}

std::string WithoutTrailingLineBreaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

HttpHandler TransferToLoki(std::shared_ptr<Configer> config) {
  return [config](const HttpRequest& request, HttpResponse& response) {
    if (request.method == "OPTIONS") {
      SetAnswerFields(request, response, Answer::kPreflight);
      response.status = 200;
      response.Write("no content\n");
      LogLine("Received options request");
      return;
    }

    ReceiveDataUploadedToLoki record;
    // A record that fails to decode is still pushed with whatever fields were filled.
    if (Error err = DecodeReceiveDataUploadedToLoki(request.body, &record)) LogLine(err);
    const std::string body = EncodeLokiPushData(NewLokiPushData(record, std::chrono::system_clock::now()));
    PrintLine(body);

    HttpClientRequest push;
    push.method = "POST";
    // The address is re-read on every request, so a configuration change takes effect on the next
    // call.
    push.url = "http://" + config->ReadText("qaverrorserverlogtopg.lokiipport") + "/loki/api/v1/push";
    push.headers = {{"Content-Type", "application/json"}};
    push.body = body;
    HttpClientResult result = HttpExchange(push);
    if (!result.ok()) {
      AnswerFailed(request, response, result.error_text);
      return;
    }
    PrintLine("response Status:", result.reply.status_line);
    // Any 2xx, such as 204, counts as success; a 400 from Loki gives a 403 reading "Loki refused
    // the push: 400 Bad Request: " followed by Loki's body.
    if (result.reply.status >= 300) {
      AnswerFailed(request, response,
                   "Loki refused the push: " + result.reply.status_line + ": " +
                       WithoutTrailingLineBreaks(result.reply.body));
      return;
    }
    SetAnswerFields(request, response, Answer::kDone);
    response.status = 200;
    response.Write("seccess\n");
  };
}

}  // namespace opsgate
