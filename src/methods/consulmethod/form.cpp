/*
 * Collects the values of a named form field from a request's body, when the body is declared
 * url-encoded, and then from its query string.
 */
#include "methods/consulmethod/form.h"

#include <cctype>

#include "common/urlenc.h"

namespace opsgate {

namespace {

bool IsFormBody(const HttpRequest& request) {
  std::string type = request.Header("Content-Type");
  // Parameters after ';' are dropped and the type is compared case-insensitively, so
  // "Application/X-WWW-Form-Urlencoded; charset=utf-8" matches.
  type = type.substr(0, type.find(';'));
  size_t begin = type.find_first_not_of(" \t");
  size_t end = type.find_last_not_of(" \t");
  // An empty or blank header does not count as a form.
  if (begin == std::string::npos) return false;
  type = type.substr(begin, end - begin + 1);
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/x-www-form-urlencoded";
}

void Collect(std::string_view raw, std::string_view name, std::vector<std::string>& out) {
  std::string ignored;
  // The parse error text is discarded, so only the pairs that parse count.
  for (auto& [key, value] : ParseQuery(raw, &ignored)) {
    if (key == name) out.push_back(std::move(value));
  }
}

}  // namespace

std::vector<std::string> FormValues(const HttpRequest& request, std::string_view name) {
  std::vector<std::string> values;
  if (IsFormBody(request)) Collect(request.body, name, values);
  Collect(request.raw_query, name, values);
  return values;
}

}  // namespace opsgate
