/*
 * Unit tests for the request router, path cleaning, response defaults and URL encoding helpers.
 * Each router test builds a fresh router with one handler on /registereditem that logs the method
 * and path into a vector the test owns. The tests can then check both the response and whether the
 * handler ran.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/urlenc.h"
#include "server/router.h"

namespace opsgate {
namespace {

// The query defaults to empty, so tests that do not care about it can leave it out.
HttpRequest Req(std::string method, std::string path, std::string query = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  return r;
}

// The handler captures the vector pointer, so the vector must outlive every Serve call on the
// returned router.
Router MakeRouter(std::vector<std::string>* seen) {
  Router router;
  router.Handle("/registereditem", [seen](const HttpRequest& req, HttpResponse& res) {
    seen->push_back(req.method + " " + req.path);
    res.Write("ok");
  });
  return router;
}

TEST(Router, ExactCaseSensitiveMatchAnyMethod) {
  std::vector<std::string> seen;
  Router router = MakeRouter(&seen);
  // BREW is not a standard method; it shows that matching ignores the method.
  for (const char* method : {"GET", "POST", "DELETE", "BREW"}) {
    HttpResponse res;
    router.Serve(Req(method, "/registereditem", "x=1"), res);
    EXPECT_EQ(res.body, "ok");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /registereditem", "POST /registereditem",
                                            "DELETE /registereditem", "BREW /registereditem"}));
  // A case change, a trailing slash or an unregistered path is not a match. Each gets the
  // plain-text 404 without reaching the handler, which the size check below confirms.
  for (const char* path : {"/RegisteredItem", "/registereditem/", "/", "/nothing"}) {
    HttpResponse res;
    router.Serve(Req("GET", path), res);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(Router, RedirectsToCleanPath) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;
    const char* body;
  };
  // Each path needs cleaning, so the router answers 301 with the cleaned path. The query follows
  // after '?' and spaces are percent-escaped. The body holds an HTML link for GET and is empty for
  // POST and HEAD.
  const std::vector<Case> cases = {
      {"GET", "//registereditem", "", "/registereditem", "<a href=\"/registereditem\">Moved Permanently</a>.\n\n"},
      {"POST", "/a/../registereditem", "x=1&y=2", "/registereditem?x=1&y=2", ""},
      {"GET", "/./x/", "", "/x/", "<a href=\"/x/\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/a/b/..", "", "/a", ""},
      {"GET", "/a b/./c", "", "/a%20b/c", "<a href=\"/a%20b/c\">Moved Permanently</a>.\n\n"},
  };
  std::vector<std::string> seen;
  Router router = MakeRouter(&seen);
  for (const auto& c : cases) {
    HttpResponse res;
    router.Serve(Req(c.method, c.path, c.query), res);
    EXPECT_EQ(res.status, 301) << c.path;
    EXPECT_EQ(res.Header("Location"), c.location) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
  EXPECT_TRUE(seen.empty());
}

TEST(Router, CleanPath) {
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("/a//b/"), "/a/b/");
  EXPECT_EQ(CleanPath("/a/./b/../c"), "/a/c");
  // Only whole '.' and '..' segments are special; names that merely start with dots are kept.
  EXPECT_EQ(CleanPath("/a/.b/..c"), "/a/.b/..c");
}

TEST(Router, DefaultsAndSniffing) {
  HttpResponse empty;
  ApplyResponseDefaults(empty);
  EXPECT_EQ(empty.status, 200);
  // An empty body gets status 200 but no sniffed Content-Type.
  EXPECT_FALSE(empty.HasHeader("Content-Type"));

  HttpResponse text;
  text.body = "{\"a\":1}";
  ApplyResponseDefaults(text);
  EXPECT_EQ(text.Header("Content-Type"), "text/plain; charset=utf-8");

  EXPECT_EQ(SniffContentType("  <html><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(SniffContentType(std::string("\x00\x01", 2)), "application/octet-stream");

  HttpResponse set;
  set.status = 403;
  // Header lookup is case-insensitive, and a preset type and status are left as they are.
  set.SetHeader("content-type", "application/json");
  set.body = "x";
  ApplyResponseDefaults(set);
  EXPECT_EQ(set.status, 403);
  EXPECT_EQ(set.Header("Content-Type"), "application/json");
}

TEST(UrlEncoding, EscapeAndDecode) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathSegmentEscape("a/b?c#d;e,f g$&+:=@.~"), "a%2Fb%3Fc%23d%3Be%2Cf%20g%24%26%2B%3A%3D%40.~");
  // A lone '.' or '..' segment is escaped so it cannot act as a path step; three dots are not
  // special.
  EXPECT_EQ(PathSegmentEscape("."), "%2E");
  EXPECT_EQ(PathSegmentEscape(".."), "%2E%2E");
  EXPECT_EQ(PathSegmentEscape("..."), "...");
  EXPECT_EQ(PathEscape("/a b/c;d"), "/a%20b/c;d");
  EXPECT_EQ(PercentDecode("a%2Fb+c", false), "a/b+c");
  EXPECT_EQ(PercentDecode("a%2fb+c", true), "a/b c");
  EXPECT_FALSE(PercentDecode("a%2", false));
  EXPECT_FALSE(PercentDecode("a%zz", false));

  std::string error;
  // x=%zz fails to decode, so it is dropped, parsing goes on and the failure is written to error.
  // A key with no '=' gets an empty value.
  auto pairs = ParseQuery("id=a%20b&id=c+d&empty&x=%zz&y=1", &error);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"id", "a b"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"id", "c d"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"empty", ""}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"y", "1"}));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace opsgate
