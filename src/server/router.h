#pragma once

// The endpoint table: exact, case-sensitive path match on the decoded path,
// the query playing no part. A path that is not in clean form is redirected
// to its clean form; an unknown path gets the 404 answer.

#include <map>
#include <string>
#include <string_view>

#include "server/http_types.h"

namespace opsgate {

class Router {
 public:
  void Handle(std::string path, HttpHandler handler);
  // Answers one request. A handler's exception propagates to the caller.
  void Serve(const HttpRequest& request, HttpResponse& response) const;

 private:
  std::map<std::string, HttpHandler> routes_;
};

// The clean form of a request path: "." and ".." segments resolved, doubled
// "/" collapsed, a trailing "/" kept, always starting with "/".
std::string CleanPath(std::string_view path);

// Fills in what a handler left unset: status 200, and a content type guessed
// from the body when the body is not empty.
void ApplyResponseDefaults(HttpResponse& response);

// The content type that a body's first bytes suggest.
std::string SniffContentType(std::string_view body);

}  // namespace opsgate
