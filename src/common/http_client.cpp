/*
 * Performs HTTP requests on libcurl with one reusable easy handle per thread. Every handle is
 * attached to a process-wide share of DNS answers and TLS sessions, guarded by one mutex per data
 * kind. HttpExchange checks that the address parses, configures the handle, and collects the body
 * and the final answer's header lines through callbacks. It then sorts any libcurl failure into a
 * HttpClientError. Error texts are built from the method and the address with its query cut off.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <memory>
#include <mutex>

namespace opsgate {

namespace {

// DNS answers and TLS sessions are shared by every thread's handle; each
// thread's handle keeps its own open connections for its later requests.
class SharedState {
 public:
  // A function-local static, so construction, including curl_global_init, happens once even when
  // threads race to it.
  static SharedState& Get() {
    static SharedState state;
    return state;
  }
  CURLSH* share() const { return share_; }

 private:
  // ThreadHandle calls Get before curl_easy_init, so global initialisation always comes first.
  SharedState() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedState::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedState::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedState*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedState*>(self)->locks_[Index(data)].unlock();
  }
  // An unexpected data kind falls back to mutex 0 rather than indexing past the array.
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// One handle per thread, reset before each use.
CURL* ThreadHandle() {
  // The handle is cleaned up when its thread ends; connections it opened stay available to the
  // same thread's later requests.
  thread_local std::unique_ptr<CURL, EasyDeleter> handle;
  SharedState& shared = SharedState::Get();
  if (!handle) handle.reset(curl_easy_init());
  // The reset clears the previous request's options, including the share, so the share is set
  // again on every use.
  curl_easy_reset(handle.get());
  curl_easy_setopt(handle.get(), CURLOPT_SHARE, shared.share());
  return handle.get();
}

struct Collector {
  HttpClientReply* reply;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  c->reply->body.append(data, size * count);
  // Returning the full size tells libcurl that every byte was taken; any other value would abort
  // the transfer.
  return size * count;
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Called once per header line, status lines included.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: a redirect or an interim answer starts over.
    c->reply->headers.clear();
    std::string rest = Trim(line);
    size_t sp = rest.find(' ');
    // For "HTTP/1.1 301 Moved Permanently", status_line becomes "301 Moved Permanently"; for
    // HTTP/2, "HTTP/2 200" gives just "200".
    c->reply->status_line = sp == std::string::npos ? std::string() : rest.substr(sp + 1);
    return size * count;
  }
  // Lines without a colon, such as the blank line that ends the headers, are skipped.
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    c->reply->headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  return size * count;
}

}  // namespace

std::string UrlWithoutQuery(const std::string& url) {
  // Cuts at the first "?" or "#", whichever comes first.
  size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

std::string StatusText(int status) {
  // Only the listed codes have a reason phrase; any other code gives an empty string, and the
  // caller then shows just the number.
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool HttpUrlParses(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  return rc == CURLUE_OK;
}

HttpClientResult HttpExchange(const HttpClientRequest& request) {
  HttpClientResult result;
  const std::string where = request.method + " " + UrlWithoutQuery(request.url) + ": ";

  // Parsing up front lets an unusable address be reported as kBadRequest before the handle is
  // touched or anything is sent.
  CURLU* parsed = curl_url();
  CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (uc != CURLUE_OK) {
    result.error = HttpClientError::kBadRequest;
    result.error_text = where + curl_url_strerror(uc);
    return result;
  }

  CURL* h = ThreadHandle();
  Collector collector{&result.reply};
  // libcurl writes its detailed message here; it stays empty when there is no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Stops libcurl from using signals, which would be unsafe with several threads each running a
  // handle.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "opsgate");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A body is attached when it is non-empty or the method is neither GET nor HEAD, so a POST with
  // an empty body still sends a zero length. libcurl reads the body in place, and request outlives
  // curl_easy_perform.
  if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  struct curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (HeaderNameEquals(name, "Content-Type")) has_content_type = true;
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl would otherwise label every body as a form.
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  // An empty "Expect:" stops libcurl from sending "Expect: 100-continue" and waiting before it
  // sends the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The body counts as begun only when a final status arrived that is not a redirect; a failure
    // before that is classed as kTransport.
    const bool body_begun = status != 0 && !(status >= 300 && status < 400);
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      result.error = HttpClientError::kBadRequest;
    } else if (body_begun && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_WRITE_ERROR ||
                              rc == CURLE_BAD_CONTENT_ENCODING)) {
      result.error = HttpClientError::kBodyRead;
    } else {
      result.error = HttpClientError::kTransport;
    }
    result.error_text = where + curl_easy_strerror(rc);
    std::string detail = errbuf;
    if (!detail.empty()) {
      // libcurl's detail may quote the address; keep its query out.
      if (detail.find(request.url) != std::string::npos)
        detail.replace(detail.find(request.url), request.url.size(), UrlWithoutQuery(request.url));
      result.error_text += " (" + detail + ")";
    }
    // A failed exchange returns an empty reply, so no partial headers or body reach the caller.
    result.reply = HttpClientReply{};
    return result;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  result.reply.status = static_cast<int>(status);
  std::string& line = result.reply.status_line;
  // An empty or all-digit status line is rebuilt from the code, so HTTP/2's "200" becomes "200
  // OK", and 299 stays "299".
  if (line.empty() || line.find_first_not_of("0123456789") == std::string::npos) {
    std::string text = StatusText(result.reply.status);
    line = std::to_string(result.reply.status) + (text.empty() ? "" : " " + text);
  }
  return result;
}

}  // namespace opsgate
