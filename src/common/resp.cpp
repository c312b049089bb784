/*
 * Encodes Resp as a compact JSON object through JsonWriter and writes one per line, setting a text
 * content type only when the handler has not chosen one.
 */
#include "common/resp.h"

#include "common/json_writer.h"

namespace opsgate {

std::string EncodeResp(const Resp& resp) {
  JsonWriter w;
  w.BeginObject().Key("code").String(resp.Code).Key("msg").String(resp.Msg).EndObject();
  return w.Take();
}

void BeginRespAnswer(HttpResponse& response) {
  if (!response.HasHeader("Content-Type")) response.SetHeader("Content-Type", "text/plain; charset=utf-8");
}

void WriteResp(HttpResponse& response, const Resp& resp) {
  BeginRespAnswer(response);
  response.Write(EncodeResp(resp));
  response.Write("\n");
}

}  // namespace opsgate
