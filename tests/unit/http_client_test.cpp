/*
 * Tests HttpExchange, the HTTP client, against the program's own server on a loopback port and
 * against a raw socket server that sends a short body, and also checks the metric line helpers. A
 * result holds either a reply, which any HTTP status including 4xx or 3xx targets counts as, or an
 * error kind with text. Error texts are checked to leave out the URL's query, where tokens and
 * signatures travel.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/http_client.h"
#include "common/metrics_text.h"
#include "server/http_server.h"

namespace opsgate {
namespace {

// The system's own HTTP front on a loopback port, serving a few answers.
class LocalServer {
 public:
  LocalServer() {
    // Echoes the method, the Content-Type and "body|query" with status 201, so one reply shows
    // everything the client sent.
    router_.Handle("/echo", [](const HttpRequest& req, HttpResponse& res) {
      res.status = 201;
      res.SetHeader("X-Method", req.method);
      res.SetHeader("X-Content-Type", req.Header("Content-Type"));
      res.Write(req.body + "|" + req.raw_query);
    });
    router_.Handle("/teapot", [](const HttpRequest&, HttpResponse& res) {
      res.status = 418;
      res.Write("short and stout");
    });
    router_.Handle("/moved", [](const HttpRequest&, HttpResponse& res) {
      res.status = 302;
      res.SetHeader("Location", "/echo?from=moved");
    });
    // ServeHttp runs on a detached thread; binding to port 0 lets the system choose the port,
    // which the ready callback publishes under the mutex.
    std::thread([this] {
      std::string error;
      ServeHttp("127.0.0.1:0", router_, &error, [this](unsigned short port) {
        std::lock_guard<std::mutex> lock(mu_);
        port_ = port;
        cv_.notify_all();
      });
    }).detach();
    // The constructor blocks until the callback has set port_, so Url never builds an address with
    // port 0.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return port_ != 0; });
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  Router router_;
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned short port_ = 0;
};

// Created on first use and shared by every test in the process.
LocalServer& Server() {
  static auto* server = new LocalServer();  // serves until the test process ends
  return *server;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReportsStatus) {
  HttpClientRequest req;
  req.method = "POST";
  req.url = Server().Url("/echo?a=1");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{\"x\":1}";
  for (int round = 0; round < 2; ++round) {  // the second exchange reuses the handle
    HttpClientResult r = HttpExchange(req);
    ASSERT_TRUE(r.ok()) << r.error_text;
    EXPECT_EQ(r.reply.status, 201);
    EXPECT_EQ(r.reply.status_line, "201 Created");
    EXPECT_EQ(r.reply.body, "{\"x\":1}|a=1");
    bool saw_method = false;
    // Headers come back as name and value pairs and are matched by exact name.
    for (const auto& [n, v] : r.reply.headers) {
      if (n == "X-Method") saw_method = v == "POST";
      if (n == "X-Content-Type") EXPECT_EQ(v, "application/json");
    }
    EXPECT_TRUE(saw_method);
  }
}

TEST(HttpClient, ErrorStatusIsAReplyAndRedirectsAreFollowed) {
  HttpClientResult teapot = HttpExchange({"GET", Server().Url("/teapot"), {}, ""});
  ASSERT_TRUE(teapot.ok());
  EXPECT_EQ(teapot.reply.status, 418);
  EXPECT_EQ(teapot.reply.body, "short and stout");

  // The 302 is followed to /echo?from=moved, so the final reply is the echo's 201, with an empty
  // body before "|" and the redirect's query after it.
  HttpClientResult moved = HttpExchange({"GET", Server().Url("/moved"), {}, ""});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.reply.status, 201);
  EXPECT_EQ(moved.reply.body, "|from=moved");

  HttpClientResult plain = HttpExchange({"GET", Server().Url("/echo"), {}, ""});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.reply.body, "|");
}

TEST(HttpClient, FailuresNeverShowTheQuery) {
  // A connection to port 1 on loopback is expected to fail; the error text keeps method, scheme,
  // host, port and path, then ": ", and drops the query.
  HttpClientResult refused = HttpExchange({"POST", "http://127.0.0.1:1/robot/send?access_token=SECRET&sign=SIG", {}, "x"});
  EXPECT_EQ(refused.error, HttpClientError::kTransport);
  EXPECT_EQ(refused.error_text.rfind("POST http://127.0.0.1:1/robot/send: ", 0), 0u) << refused.error_text;
  EXPECT_EQ(refused.error_text.find("SECRET"), std::string::npos);
  EXPECT_EQ(refused.error_text.find("SIG"), std::string::npos);

  // The unbalanced "[" makes the URL unparsable, which counts as a bad request rather than a
  // transport failure, and the text still leaves out the query.
  HttpClientResult bad = HttpExchange({"GET", "http://[bad/x?token=SECRET", {}, ""});
  EXPECT_EQ(bad.error, HttpClientError::kBadRequest);
  EXPECT_EQ(bad.error_text.find("SECRET"), std::string::npos);
}

// Answers one connection with a header that announces more body than follows.
int StartCutShortServer() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // addr is zero-initialised, so its port is 0 and bind takes any free one; getsockname then reads
  // back which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 1);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Serves a single connection: it reads the request once, answers, and closes both sockets.
  std::thread([fd] {
    int conn = accept(fd, nullptr, nullptr);
    char buf[4096];
    (void)!read(conn, buf, sizeof buf);
    // Content-Length claims 100 bytes, but only the 5 bytes of "short" follow before the close, so
    // the client sees the body end early.
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
    (void)!write(conn, answer.data(), answer.size());
    close(conn);
    close(fd);
  }).detach();
  return ntohs(addr.sin_port);
}

TEST(HttpClient, BodyCutShortIsABodyReadFailure) {
  int port = StartCutShortServer();
  HttpClientResult r = HttpExchange({"GET", "http://127.0.0.1:" + std::to_string(port) + "/x?k=v", {}, ""});
  EXPECT_EQ(r.error, HttpClientError::kBodyRead) << r.error_text;
  EXPECT_EQ(r.error_text.find("k=v"), std::string::npos);

  // A refused connection is reported as kTransport, not kBodyRead.
  HttpClientResult refused = HttpExchange({"GET", "http://127.0.0.1:1/", {}, ""});
  EXPECT_EQ(refused.error, HttpClientError::kTransport);
}

TEST(MetricsText, LinesAndLabelEscaping) {
  // Labels appear in the given order, quoted and comma-joined, followed by a blank, the value and
  // a newline; backticks and "|" need no escaping.
  EXPECT_EQ(MetricLine("errorlognum", {{"name", "orderapi"}, {"type", "|~`Exception`!~`timeout`"}}, "2"),
            "errorlognum{name=\"orderapi\",type=\"|~`Exception`!~`timeout`\"} 2\n");
  EXPECT_EQ(MetricLine("m", {}, "1"), "m{} 1\n");
  // Backslash, double quote and newline each get a backslash escape, and non-ASCII UTF-8 is kept.
  EXPECT_EQ(EscapeLabelValue("a\\d+\"q\"\nz中"), "a\\\\d+\\\"q\\\"\\nz中");
}

}  // namespace
}  // namespace opsgate
