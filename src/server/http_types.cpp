/*
 * Header lookup and update for HttpRequest and HttpResponse, whose headers are ordered name-value
 * lists matched by name without regard to ASCII case. FindHeader gives the first match, and every
 * getter relies on it.
 */
#include "server/http_types.h"

#include <algorithm>
#include <cctype>

namespace opsgate {

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  // Lengths are compared first, then each letter through tolower on unsigned char, so
  // "content-type" equals "Content-Type".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (HeaderNameEquals(n, name)) return &v;
  }
  return nullptr;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  // A missing field and an empty one both give ""; HasHeader tells them apart.
  return v ? *v : std::string();
}

bool HttpRequest::HasHeader(std::string_view name) const { return FindHeader(headers, name) != nullptr; }

void HttpResponse::SetHeader(std::string_view name, std::string value) {
  // Every earlier field of that name is removed and the new one goes to the end, so the field's
  // position in the list can change.
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return HeaderNameEquals(h.first, name); }),
                headers.end());
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::AddHeader(std::string name, std::string value) {
  // Duplicates are kept, and Header then still returns the first one.
  headers.emplace_back(std::move(name), std::move(value));
}

bool HttpResponse::HasHeader(std::string_view name) const { return FindHeader(headers, name) != nullptr; }

std::string HttpResponse::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

}  // namespace opsgate
