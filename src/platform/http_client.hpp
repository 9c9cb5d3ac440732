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
};

using HttpResult = std::expected<void, HttpFailure>;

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pavonix::platform
