#pragma once

// What a handler sees of a request and fills in of a response. Handlers are
// plain functions of these two values; the connection loop does the rest.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opsgate {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;     // any token, as sent
  std::string target;     // the request target as sent
  std::string path;       // decoded path
  std::string raw_query;  // text after "?", undecoded
  HeaderList headers;     // in arrival order
  std::string body;
  std::string remote_addr;  // "host:port"

  // Value of the first field named `name` (any case), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 0;  // 0: not set, sent as 200
  HeaderList headers;
  std::string body;

  // Replaces every field named `name` (any case) by one with `value`.
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value);
  bool HasHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;
  void Write(std::string_view data) { body.append(data); }
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

bool HeaderNameEquals(std::string_view a, std::string_view b);

}  // namespace opsgate
