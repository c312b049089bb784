/*
 * Runs a blocking HTTP/1.1 server on Boost.Beast: ServeHttp binds and listens, then hands each
 * accepted connection to a detached thread running ServeConnection. ServeConnection reads requests
 * one after another into the same buffer and answers 100-continue. It turns each message into an
 * HttpRequest whose path and query SplitTarget fills, lets the Router fill an HttpResponse, and
 * writes it with SendResponse. This repeats until the client or an error ends the connection.
 * Malformed input gets a short plain-text answer from WriteBareError before the close.
 */
#include "server/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <netdb.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <limits>
#include <thread>

#include "common/log.h"
#include "common/urlenc.h"

namespace opsgate {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Caps the bytes of the request line and header fields together; a request over it gets 431 and
// the connection closes.
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;

// An error of the HTTP parser, as opposed to one of the socket.
bool IsParseError(const beast::error_code& ec) {
  // All http::error values share one category, so comparing categories tells parser errors apart
  // from system errors such as a reset connection.
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

void SetCloseOnExec(int fd) {
  // Failures of fcntl are ignored; the descriptor then stays without close-on-exec.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
}

std::string Endpoint(const tcp::socket& socket) {
  beast::error_code ec;
  // A peer whose address cannot be read is logged as "unknown".
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Writes a short plain-text error answer and marks the connection for closing.
void WriteBareError(tcp::socket& socket, unsigned version, int status, const std::string& text) {
  // Version 0 becomes 11, that is HTTP/1.1. The write error below is ignored, since every caller
  // closes the connection right after.
  http::response<http::string_body> res{static_cast<http::status>(status), version ? version : 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::to_string(status) + " " + text;
  res.prepare_payload();
  beast::error_code ec;
  http::write(socket, res, ec);
}

// Splits the request target into decoded path and raw query. False when the
// target has no usable path.
bool SplitTarget(std::string_view target, HttpRequest& req) {
  // The asterisk form is passed on as the path "*"; ServeConnection answers it itself and never
  // routes it.
  if (target == "*") {
    req.path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.rfind("http://", 0) == 0 || rest.rfind("https://", 0) == 0) {
    size_t scheme_end = rest.find("://") + 3;
    size_t slash = rest.find_first_of("/?", scheme_end);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!rest.empty() && rest[0] == '?') {
      req.raw_query = std::string(rest.substr(1));
      req.path = "/";
      return true;
    }
  }
  // Targets in authority form, such as "host:443", fail here, and ServeConnection answers 400.
  if (rest.empty() || rest[0] != '/') return false;
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) req.raw_query = std::string(rest.substr(q + 1));
  // Only the path is decoded; a malformed escape makes the whole target unusable.
  auto decoded = PercentDecode(raw_path, false);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

void SendResponse(tcp::socket& socket, const HttpRequest& req, HttpResponse& out, unsigned version,
                  bool keep_alive, beast::error_code& ec) {
  // Sets status 200 and a sniffed Content-Type where the handler left them unset; this must come
  // before out.status is read below.
  ApplyResponseDefaults(out);
  bool head = req.method == "HEAD";
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(out.status));
  for (const auto& [name, value] : out.headers) {
    // The framing fields are set here from keep_alive and the body, so handler values for them are
    // dropped.
    if (HeaderNameEquals(name, "Content-Length") || HeaderNameEquals(name, "Connection") ||
        HeaderNameEquals(name, "Transfer-Encoding"))
      continue;
    res.insert(name, value);
  }
  if (!res.count(http::field::date)) res.set(http::field::date, HttpDate());
  res.keep_alive(keep_alive);
  // 1xx, 204 and 304 answers carry no body and no Content-Length.
  bool body_allowed = !(out.status >= 100 && out.status < 200) && out.status != 204 && out.status != 304;
  // A HEAD answer still gets the Content-Length of the body a GET would have received, but only
  // the header is written.
  if (body_allowed) res.content_length(out.body.size());
  if (!head && body_allowed) res.body() = std::move(out.body);
  http::serializer<false, http::string_body> sr{res};
  if (head || !body_allowed) {
    http::write_header(socket, sr, ec);
  } else {
    http::write(socket, sr, ec);
  }
}

void ServeConnection(tcp::socket socket, const Router& router) {
  const std::string remote = Endpoint(socket);
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // A fresh parser is needed for each request, since a Beast parser takes one message. The
      // buffer lives across iterations, so bytes of a pipelined next request that were already
      // read are kept.
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      // No limit on the body size.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      // The header is read alone first, so the 100 Continue below can be sent before the body is
      // read.
      http::read_header(socket, buffer, parser, ec);
      // The client closed the connection between requests, which is the normal end of a keep-alive
      // connection.
      if (ec == http::error::end_of_stream) break;
      if (ec == http::error::header_limit) {
        LogLine("http: request header too large from", remote);
        WriteBareError(socket, 11, 431, "Request Header Fields Too Large");
        break;
      }
      if (ec) {
        // Malformed input gets 400. A connection that ends mid-message (partial_message) or fails
        // at the socket is only logged, since no answer can reach the client.
        if (IsParseError(ec) && ec != http::error::partial_message) {
          LogLine("http: bad request from", remote + ":", ec.message());
          WriteBareError(socket, 11, 400, "Bad Request");
        } else {
          LogLine("http: read error from", remote + ":", ec.message());
        }
        break;
      }
      auto& header = parser.get();
      // A client waiting for leave to send its body gets it now.
      auto expect = header[http::field::expect];
      if (header.version() >= 11 && beast::iequals(expect, "100-continue")) {
        asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        if (ec) {
          LogLine("http: write error to", remote + ":", ec.message());
          break;
        }
      }
      // Completes the message in the same parser, reading whatever body the header announced.
      http::read(socket, buffer, parser, ec);
      if (ec) {
        if (IsParseError(ec) && ec != http::error::partial_message) {
          LogLine("http: bad request from", remote + ":", ec.message());
          WriteBareError(socket, header.version(), 400, "Bad Request");
        } else {
          LogLine("http: read error from", remote + ":", ec.message());
        }
        break;
      }
      auto msg = parser.release();
      HttpRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.remote_addr = remote;
      // Header fields are copied in arrival order, duplicates included.
      for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      req.body = std::move(msg.body());
      // SplitTarget fills req.path and req.raw_query directly.
      if (!SplitTarget(req.target, req)) {
        LogLine("http: bad request from", remote + ": invalid request target");
        WriteBareError(socket, msg.version(), 400, "Bad Request");
        break;
      }
      // Taken from the request before the handler runs, so only the HTTP version and the request's
      // Connection field decide keep-alive.
      const bool keep_alive = msg.keep_alive();
      HttpResponse res;
      if (req.path == "*") {
        // "OPTIONS *" asks about the server as a whole.
        if (req.method != "OPTIONS") {
          WriteBareError(socket, msg.version(), 400, "Bad Request");
          break;
        }
        res.status = 200;
        res.SetHeader("Content-Length", "0");
      } else {
        router.Serve(req, res);
      }
      SendResponse(socket, req, res, msg.version(), keep_alive, ec);
      if (ec) {
        LogLine("http: write error to", remote + ":", ec.message());
        break;
      }
      // The loop ends after a request without keep-alive, that is HTTP/1.0 by default or
      // Connection: close.
      if (!keep_alive) break;
    }
  } catch (const std::exception& ex) {
    // An exception from the handler or from Beast ends the connection after logging, with no
    // answer written.
    LogLine("http: request from", remote, "failed:", ex.what());
  } catch (...) {
    LogLine("http: request from", remote, "failed:", "unknown exception");
  }
  beast::error_code ignored;
  // Shutting down the sending side first lets the peer see the end of the data before the socket
  // closes.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

bool ResolvePort(const std::string& text, unsigned short* port) {
  // An empty port means port 0, which lets the system pick one.
  if (text.empty()) {
    *port = 0;
    return true;
  }
  bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    // At most five digits keep stoul from overflowing. "70000" still fails the range check, and
    // "00080" gives 80.
    if (text.size() > 5) return false;
    unsigned long v = std::stoul(text);
    if (v > 65535) return false;
    *port = static_cast<unsigned short>(v);
    return true;
  }
  struct servent result_buf;
  struct servent* result = nullptr;
  char buf[1024];
  // Any other text is a service name looked up for tcp, such as "http"; s_port is in network byte
  // order.
  if (getservbyname_r(text.c_str(), "tcp", &result_buf, buf, sizeof buf, &result) == 0 && result) {
    *port = ntohs(static_cast<uint16_t>(result->s_port));
    return true;
  }
  return false;
}

// Accept errors that the accept loop waits out and retries, instead of stopping the server.
bool Temporary(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

}  // namespace

void ServeHttp(const std::string& address, const Router& router, std::string* error,
               const std::function<void(unsigned short)>& on_listening) {
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  std::string port_text = colon == std::string::npos ? address : address.substr(colon + 1);
  unsigned short port = 0;
  if (!ResolvePort(port_text, &port)) {
    *error = "listen tcp " + address + ": unknown port";
    return;
  }
  beast::error_code ec;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  const bool wildcard = host.empty() || host == "0.0.0.0";
  bool open = false;
  if (wildcard) {
    // One dual-stack socket takes IPv4 and IPv6 connections alike.
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // On success, this socket also takes IPv4 connections, as v4-mapped addresses.
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), port), ec);
    if (!ec) {
      open = true;
    } else if (ec == asio::error::address_in_use) {
      *error = "listen tcp " + address + ": " + ec.message();
      return;
    } else {
      // Any other failure of the dual-stack setup falls back to a plain IPv4 wildcard below,
      // whereas a port already in use was reported at once.
      beast::error_code ignored;
      acceptor.close(ignored);
    }
  }
  if (!open) {
    // Non-wildcard hosts must be numeric addresses; make_address does not resolve names, so
    // "localhost" fails here.
    auto ip = wildcard ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
    if (ec) {
      *error = "listen tcp " + address + ": " + ec.message();
      return;
    }
    acceptor.open(ip.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(ip, port), ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "listen tcp " + address + ": " + ec.message();
    return;
  }
  // accept4 below sets close-on-exec on each connection; the listener gets it here.
  SetCloseOnExec(acceptor.native_handle());
  // The port is read back from the socket, so with port 0 the caller learns which one the system
  // chose.
  if (on_listening) on_listening(acceptor.local_endpoint().port());

  // The delay between retries after temporary accept errors is 5 ms first, then doubled to 10, 20,
  // 40 ms and so on, capped at 1000 ms. It drops back to 0 after any successful accept.
  auto backoff = std::chrono::milliseconds(0);
  const auto protocol = acceptor.local_endpoint().protocol();
  for (;;) {
    tcp::socket socket(ioc);
    // Accepted close-on-exec at once, so that a curl started meanwhile by
    // another thread never inherits the connection.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      ec = beast::error_code(errno, boost::system::system_category());
    } else {
      socket.assign(protocol, fd, ec);
    }
    if (ec) {
      if (Temporary(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        LogLine("http: accept failed:", ec.message() + "; retrying in", std::to_string(backoff.count()) + "ms");
        std::this_thread::sleep_for(backoff);
        continue;
      }
      *error = "accept: " + ec.message();
      return;
    }
    backoff = std::chrono::milliseconds(0);
    // Small answers leave at once; a failure here is not checked, and ec is overwritten by the
    // next accept.
    socket.set_option(tcp::no_delay(true), ec);
    try {
      // The thread owns the socket but uses the router by reference, so the Router must outlive
      // every connection thread, even after ServeHttp returns.
      std::thread(ServeConnection, std::move(socket), std::cref(router)).detach();
    } catch (const std::exception& ex) {
      // No thread for this connection: it is closed, and the listener goes on.
      LogLine("http: cannot serve connection:", ex.what());
    }
  }
}

}  // namespace opsgate
