#pragma once

// The one outward HTTP/HTTPS client of the system, on libcurl. Default
// settings: no overall time limit, redirects followed (at most 10), HTTPS with
// the system's CA store and peer verification, connections reused between
// requests of the same thread. The status of the answer is reported, never judged here.
// Error texts name the method and the address without its query, so that
// tokens and signatures carried in a query never reach a log line.

#include <optional>
#include <string>

#include "server/http_types.h"

namespace opsgate {

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
};

struct HttpClientReply {
  int status = 0;
  std::string status_line;  // "204 No Content"
  HeaderList headers;
  std::string body;
};

enum class HttpClientError {
  kNone,
  kBadRequest,  // no request can be formed from the address
  kTransport,   // no connection, refused, protocol error, …
  kBodyRead,    // the answer had begun, but its body could not be read to the end
};

struct HttpClientResult {
  HttpClientError error = HttpClientError::kNone;
  std::string error_text;
  HttpClientReply reply;  // meaningful when error == kNone

  bool ok() const { return error == HttpClientError::kNone; }
};

HttpClientResult HttpExchange(const HttpClientRequest& request);

// Whether a request can be formed from `url` (HttpExchange answers
// kBadRequest otherwise, without sending anything).
bool HttpUrlParses(const std::string& url);

// "http://host/path?x" → "http://host/path".
std::string UrlWithoutQuery(const std::string& url);

// Standard reason phrase of a status code ("No Content"), or empty.
std::string StatusText(int status);

}  // namespace opsgate
