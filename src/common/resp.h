#pragma once

// The result record that most endpoints answer with, one JSON line per item.

#include <string>

#include "server/http_types.h"

namespace opsgate {

struct Resp {
  std::string Code;  // "200", "400", "503" or "504"
  std::string Msg;
};

// {"code":"…","msg":"…"} without the line feed.
std::string EncodeResp(const Resp& resp);

// Marks `response` as an answer made of Resp lines. Handlers call it first, so
// that an answer without items carries the same content type.
void BeginRespAnswer(HttpResponse& response);

// Appends one record and a line feed to the answer.
void WriteResp(HttpResponse& response, const Resp& resp);

}  // namespace opsgate
