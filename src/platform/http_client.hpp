// HTTP requests with streamed response bodies, over libcurl.
//
// An HttpSession is what one client keeps for all its requests: a shared DNS and TLS-session
// cache and a small pool of idle connections, so that requests made one after another, also
// from different threads, reuse connections. Any number of threads may call `post` on one
// session at once; each request runs on the calling thread with a transfer of its own.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pavonix::platform {

struct HttpLimits {
  // Setting up the connection (name resolution, TCP and TLS handshakes) may take this long.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A request fails when no byte has arrived (or left) for this long, however long it runs
  // as a whole: a stream may last for hours as long as it keeps moving.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  // The whole request, from the start to the last byte of the body, may take this long; zero
  // sets no such limit (a chat stream may run for hours).
  std::chrono::milliseconds total_timeout{0};
};

// What a request reports while its response arrives, on the thread that called `post`.
class HttpResponseHandler {
 public:
  virtual ~HttpResponseHandler() = default;
  // The status line and headers are complete; called once, before any body byte.
  virtual void on_status(int status) = 0;
  // The next piece of the body as it came off the network. Returning false ends the request
  // early without an error: the rest of the body is not read.
  virtual bool on_body(std::string_view bytes) = 0;
  // One header of the answer (its name as sent, its value without surrounding white space),
  // before on_status; interim answers' headers (100 Continue) come too.
  virtual void on_header(std::string_view name, std::string_view value) {
    static_cast<void>(name);
    static_cast<void>(value);
  }
};

// What sort of failure ended a request, for callers that explain it in words of their own.
enum class HttpFailureKind {
  other,
  host_not_found,      // the host name did not resolve
  connection_refused,  // the host is there, but nothing listens at the port
  connect_failed,      // the host could not be reached (no route, connection time-out, ...)
  tls,                 // the TLS handshake or the certificate check failed
  timed_out,           // a time limit passed (connecting, idle or the whole request)
};

struct HttpFailure {
  // Whether the status and headers had arrived: the failure then happened while reading the
  // body.
  bool response_started = false;
  // What went wrong, in the words of the HTTP library ("Couldn't connect to server", ...).
  // Never holds header values, so a secret in a header cannot leak through it.
  std::string description;
  // The caller's stop token ended the request; `description` is then "cancelled".
  bool cancelled = false;
  HttpFailureKind kind = HttpFailureKind::other;
};

using HttpResult = std::expected<void, HttpFailure>;

// The parts of an http or https URL that a user may need to hear about.
struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // as written, without brackets around an IPv6 address
  int port = 0;        // the port given, else the scheme's
  std::string path;    // "/" when the URL has none
};

// Reads an absolute http or https URL as libcurl would; nullopt for anything else.
std::optional<UrlParts> split_http_url(const std::string& url);

class HttpSession {
 public:
  explicit HttpSession(HttpLimits limits = {});
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends a POST with `headers` ("Name: value" each) and `body`, and hands the response to
  // `handler` as it arrives. A header value holding a control character (a line break could
  // smuggle in headers of its own) fails the request before anything is sent. Redirects are
  // not followed; only http and https URLs are accepted. A stop requested on `stop` ends the
  // request at once, also while it waits for the network (its connection is closed), and one
  // requested before the call sends nothing; both fail with `cancelled` set.
  HttpResult post(const std::string& url, const std::vector<std::string>& headers,
                  std::string_view body, HttpResponseHandler& handler,
                  std::stop_token stop = {}) const;

  const HttpLimits& limits() const;

  // Sends a GET under the same rules as `post`.
  HttpResult get(const std::string& url, const std::vector<std::string>& headers,
                 HttpResponseHandler& handler, std::stop_token stop = {}) const;

  // Sends a DELETE (without a body) under the same rules as `post`.
  HttpResult remove(const std::string& url, const std::vector<std::string>& headers,
                    HttpResponseHandler& handler, std::stop_token stop = {}) const;

 private:
  enum class Method { get, post, remove };
  HttpResult send(Method method, const std::string& url, const std::vector<std::string>& headers,
                  const std::string_view* body, HttpResponseHandler& handler,
                  std::stop_token stop) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pavonix::platform
