/*
 * Routes requests by exact path to handlers and fills response defaults. Serve first canonicalises
 * the path with CleanPath and answers 301 to the clean form when the two differ. It then looks up
 * the handler and answers 404 when none is registered. ApplyResponseDefaults, called by the server
 * before writing, turns an unset status into 200 and sniffs a Content-Type from the body with
 * SniffContentType.
 */
#include "server/router.h"

#include <cctype>
#include <vector>

#include "common/urlenc.h"

namespace opsgate {

namespace {

// Escapes the characters that matter in HTML text and attribute values, for the redirect link.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void NotFound(HttpResponse& response) {
  // Whatever was already in the response is discarded first.
  response = HttpResponse{};
  response.status = 404;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
}

void Redirect(const HttpRequest& request, const std::string& clean, HttpResponse& response) {
  // The clean path is escaped again for the Location field, while the raw query goes back
  // unchanged: "/a//b?x=1" redirects to "/a/b?x=1".
  std::string location = PathEscape(clean);
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  response = HttpResponse{};
  response.status = 301;
  response.SetHeader("Location", location);
  if (request.method == "GET" || request.method == "HEAD") {
    // HEAD gets the Content-Type of the GET answer without its body; other methods get neither.
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (request.method == "GET") {
    response.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

// Resolves ".", ".." and repeated slashes textually. "/a/./b/../c/" gives "/a/c/" and "a//b" gives
// "/a/b". A ".." at the root is dropped, so "/../x" gives "/x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::vector<std::string_view> segments;
  std::string_view rest(p);
  size_t start = 0;
  // The <= lets the loop take the segment after the last slash, which is empty when the path ends
  // in one.
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string_view seg = rest.substr(start, slash - start);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    start = slash + 1;
  }
  std::string clean;
  for (auto seg : segments) {
    clean += '/';
    clean += seg;
  }
  if (clean.empty()) clean = "/";
  // A trailing slash of the input survives, so "/a/" and "/a" stay distinct routes.
  if (p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// Registering a path again replaces its handler.
void Router::Handle(std::string path, HttpHandler handler) { routes_[std::move(path)] = std::move(handler); }

void Router::Serve(const HttpRequest& request, HttpResponse& response) const {
  // CONNECT targets are not paths and skip cleaning.
  if (request.method != "CONNECT") {
    std::string clean = CleanPath(request.path);
    if (clean != request.path) {
      Redirect(request, clean, response);
      return;
    }
  }
  // Exact match only: "/a" does not serve "/a/" or "/a/b".
  auto it = routes_.find(request.path);
  if (it == routes_.end()) {
    NotFound(response);
    return;
  }
  it->second(request, response);
}

std::string SniffContentType(std::string_view body) {
  // Only the first 512 bytes are examined.
  std::string_view head = body.substr(0, 512);
  // A UTF-16 or UTF-8 byte-order mark decides at once.
  if (head.size() >= 2 && ((head[0] == '\xFE' && head[1] == '\xFF') || (head[0] == '\xFF' && head[1] == '\xFE')))
    return "text/plain; charset=utf-16" + std::string(head[0] == '\xFE' ? "be" : "le");
  if (head.size() >= 3 && head.substr(0, 3) == "\xEF\xBB\xBF") return "text/plain; charset=utf-8";
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r' || head[i] == '\f'))
    ++i;
  std::string_view lead = head.substr(i);
  auto starts_tag = [&](std::string_view tag) {
    // A tag matches without regard to case and only when a space or '>' follows it. "<html>" and
    // "<HTML lang" match, but "<htmlx" does not, nor a body that ends right after "<p".
    if (lead.size() < tag.size() + 1) return false;
    for (size_t k = 0; k < tag.size(); ++k) {
      if (std::toupper(static_cast<unsigned char>(lead[k])) != tag[k]) return false;
    }
    char after = lead[tag.size()];
    return after == ' ' || after == '>';
  };
  static const char* kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                    "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* tag : kHtmlTags) {
    if (starts_tag(tag)) return "text/html; charset=utf-8";
  }
  if (lead.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  // A PDF must start at byte 0, while HTML and XML may follow leading whitespace.
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  for (char ch : head) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Any control byte other than tab, line feed, form feed, carriage return and escape marks the
    // body as binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void ApplyResponseDefaults(HttpResponse& response) {
  if (response.status == 0) response.status = 200;
  // Status 0 becomes 200 first, so body_allowed is judged on the status actually sent.
  bool body_allowed = !(response.status >= 100 && response.status < 200) && response.status != 204 &&
                      response.status != 304;
  // A Content-Type is sniffed only for a non-empty body that may be sent and has none set.
  if (body_allowed && !response.HasHeader("Content-Type") && !response.body.empty()) {
    response.SetHeader("Content-Type", SniffContentType(response.body));
  }
}

}  // namespace opsgate
