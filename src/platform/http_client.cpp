// libcurl plumbing behind HttpSession.
//
// Connection reuse across threads: libcurl's shared connection cache is not safe for
// concurrent threads (a known libcurl bug, crashes included), so the session shares only the
// DNS and TLS-session caches through a share handle and keeps live connections the thread-safe
// way: each request borrows an idle transfer (an easy handle in a multi handle of its own, with
// that multi handle's connection cache) from a small pool and gives it back when done. A request
// made after another has finished picks up its connection, whichever thread makes it.
//
// Each transfer is driven by curl_multi_perform/curl_multi_poll on the calling thread, so the
// loop can stop a stream on request (for example at its end marker) and can enforce the idle
// limit itself; a stop requested by the caller wakes the poll at once (curl_multi_wakeup).
#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/curl_support.hpp"
#include "platform/text.hpp"

namespace pavonix::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Idle transfers kept for reuse; more concurrent requests than this still work, their
// transfers are closed afterwards.
constexpr std::size_t kMaxIdleTransfers = 8;
// Large receive buffers mean fewer system calls and callbacks on fast streams; data is still
// handed on as soon as it arrives.
constexpr long kReceiveBufferBytes = 256 * 1024;
// How often the transfer loop wakes up at least, to check the idle limit.
constexpr std::chrono::milliseconds kMaxPollWait{1000};

HttpFailure failure(bool response_started, std::string description,
                    HttpFailureKind kind = HttpFailureKind::other) {
  return HttpFailure{response_started, std::move(description), false, kind};
}

HttpFailure cancelled_failure(bool response_started) {
  return HttpFailure{response_started, "cancelled", true};
}

// One reusable transfer: an easy handle and the multi handle that drives it and keeps its
// connections alive between requests.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Transfer() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Transfer() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

std::string_view header_name(std::string_view header) {
  return header.substr(0, header.find(':'));
}

// The state of one request, reached from libcurl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  HttpResponseHandler* handler = nullptr;
  bool status_reported = false;
  bool stopped = false;              // the handler has read enough
  std::uint64_t bytes_received = 0;  // headers and body, for the idle limit
  std::string callback_error;        // an exception thrown by the handler

  void report_status() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status_reported = true;
    handler->on_status(static_cast<int>(code));
  }
};

// Exceptions must not unwind through libcurl's C frames: they become the request's failure.
template <class F>
size_t guarded(Exchange& exchange, F&& f) {
  try {
    return f();
  } catch (const std::exception& ex) {
    exchange.callback_error = ex.what();
  } catch (...) {
    exchange.callback_error = "unknown error in the response handler";
  }
  return 0;  // makes libcurl abort the transfer
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  exchange.bytes_received += length;
  return guarded(exchange, [&] {
    const std::string_view line(data, length);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      exchange.handler->on_header(line.substr(0, colon), trim_whitespace(line.substr(colon + 1)));
    }
    // A blank line ends a header block; the status of an interim response (100 Continue)
    // is not the answer's status.
    if (!exchange.status_reported && (line == "\r\n" || line == "\n")) {
      long code = 0;
      curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) exchange.report_status();
    }
    return length;
  });
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  exchange.bytes_received += length;
  if (exchange.stopped) return length;  // the rest of a buffer already read is dropped
  return guarded(exchange, [&] {
    if (!exchange.status_reported) exchange.report_status();
    if (!exchange.handler->on_body(std::string_view(data, length))) exchange.stopped = true;
    return length;
  });
}

HttpFailureKind kind_of(CURLcode code, CURL* easy) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpFailureKind::host_not_found;
    case CURLE_COULDNT_CONNECT: {
      long os_error = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
      return os_error == ECONNREFUSED ? HttpFailureKind::connection_refused
                                      : HttpFailureKind::connect_failed;
    }
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailureKind::timed_out;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpFailureKind::tls;
    default:
      return HttpFailureKind::other;
  }
}

std::string describe(CURLcode code, const char* error_buffer) {
  std::string text(trim_whitespace(error_buffer));
  if (text.empty()) text = curl_easy_strerror(code);
  return text;
}

}  // namespace

struct HttpSession::Impl {
  HttpLimits limits;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Transfer>> idle;

  explicit Impl(HttpLimits l) : limits(l) {
    curl_ready();
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    }
  }

  ~Impl() {
    idle.clear();  // every handle must let go of the share before it is cleaned up
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  std::unique_ptr<Transfer> acquire() {
    {
      std::lock_guard guard(pool_mutex);
      if (!idle.empty()) {
        auto transfer = std::move(idle.back());
        idle.pop_back();
        return transfer;
      }
    }
    auto transfer = std::make_unique<Transfer>();
    if (!transfer->multi || !transfer->easy) return nullptr;
    return transfer;
  }

  void give_back(std::unique_ptr<Transfer> transfer) {
    std::lock_guard guard(pool_mutex);
    if (idle.size() < kMaxIdleTransfers) idle.push_back(std::move(transfer));
  }

  // `body` is the POST's; null for the other methods.
  void configure(Transfer& transfer, Exchange& exchange, Method method, const std::string& url,
                 const CurlHeaderList& headers, const std::string_view* body) const {
    CURL* easy = transfer.easy;
    // Clears the options of the previous request; live connections and caches stay.
    curl_easy_reset(easy);
    transfer.error_buffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (method == Method::post && body) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      if (method == Method::remove) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits.connect_timeout.count()));
    if (limits.total_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    }
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_bytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  }

  // Drives the transfer to its end, to the handler's stop, to the caller's stop or to the idle
  // limit.
  HttpResult run(Transfer& transfer, Exchange& exchange, std::stop_token stop) const {
    CURLMcode multi_code = curl_multi_add_handle(transfer.multi, transfer.easy);
    if (multi_code != CURLM_OK)
      return std::unexpected(failure(false, curl_multi_strerror(multi_code)));
    // Runs on the thread that asks for the stop; the wakeup is safe from any thread.
    std::stop_callback wake(stop, [multi = transfer.multi] { curl_multi_wakeup(multi); });

    auto last_activity = Clock::now();
    std::uint64_t bytes_seen = 0;
    curl_off_t uploaded_seen = 0;
    bool timed_out = false;
    bool cancelled = false;
    int running = 1;
    while (true) {
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      multi_code = curl_multi_perform(transfer.multi, &running);
      if (multi_code != CURLM_OK || running == 0 || exchange.stopped ||
          !exchange.callback_error.empty()) {
        break;
      }
      const auto now = Clock::now();
      curl_off_t uploaded = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      if (exchange.bytes_received != bytes_seen || uploaded != uploaded_seen) {
        bytes_seen = exchange.bytes_received;
        uploaded_seen = uploaded;
        last_activity = now;
      }
      const auto idle_for = now - last_activity;
      if (idle_for >= limits.idle_timeout) {
        timed_out = true;
        break;
      }
      const auto wait = std::min<Clock::duration>(kMaxPollWait, limits.idle_timeout - idle_for);
      const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      multi_code = curl_multi_poll(transfer.multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
      if (multi_code != CURLM_OK) break;
    }

    CURLcode result = CURLE_OK;
    if (multi_code == CURLM_OK && running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(transfer.multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
    }
    // Leaving a transfer unfinished closes its connection; a finished one stays for reuse.
    curl_multi_remove_handle(transfer.multi, transfer.easy);

    const bool started = exchange.status_reported;
    if (!exchange.callback_error.empty()) {
      return std::unexpected(failure(started, exchange.callback_error));
    }
    if (exchange.stopped) return {};
    if (cancelled) return std::unexpected(cancelled_failure(started));
    if (multi_code != CURLM_OK) {
      return std::unexpected(failure(started, curl_multi_strerror(multi_code)));
    }
    if (timed_out) {
      return std::unexpected(
          failure(started,
                  fmt::format("Operation timed out after {} milliseconds without receiving data",
                              limits.idle_timeout.count()),
                  HttpFailureKind::timed_out));
    }
    if (result != CURLE_OK) {
      return std::unexpected(failure(started, describe(result, transfer.error_buffer),
                                     kind_of(result, transfer.easy)));
    }
    if (!exchange.status_reported) {
      guarded(exchange, [&] {
        exchange.report_status();
        return size_t{0};
      });
      if (!exchange.callback_error.empty()) {
        return std::unexpected(failure(false, exchange.callback_error));
      }
    }
    return {};
  }
};

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

std::optional<UrlParts> split_http_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = url_part(handle.get(), CURLUPART_SCHEME).value_or("");
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  auto host = url_part(handle.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  parts.host = std::move(*host);
  auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.port = port ? std::atoi(port->c_str()) : 0;
  parts.path = url_part(handle.get(), CURLUPART_PATH).value_or("/");
  return parts;
}

HttpSession::HttpSession(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

HttpSession::~HttpSession() = default;

const HttpLimits& HttpSession::limits() const {
  return impl_->limits;
}

HttpResult HttpSession::post(const std::string& url, const std::vector<std::string>& headers,
                             std::string_view body, HttpResponseHandler& handler,
                             std::stop_token stop) const {
  return send(Method::post, url, headers, &body, handler, std::move(stop));
}

HttpResult HttpSession::get(const std::string& url, const std::vector<std::string>& headers,
                            HttpResponseHandler& handler, std::stop_token stop) const {
  return send(Method::get, url, headers, nullptr, handler, std::move(stop));
}

HttpResult HttpSession::remove(const std::string& url, const std::vector<std::string>& headers,
                               HttpResponseHandler& handler, std::stop_token stop) const {
  return send(Method::remove, url, headers, nullptr, handler, std::move(stop));
}

HttpResult HttpSession::send(Method method, const std::string& url,
                             const std::vector<std::string>& headers, const std::string_view* body,
                             HttpResponseHandler& handler, std::stop_token stop) const {
  if (stop.stop_requested()) return std::unexpected(cancelled_failure(false));
  CurlHeaderList header_list;
  for (const auto& header : headers) {
    if (!is_header_value(header)) {
      return std::unexpected(
          failure(false, fmt::format("invalid value for header {}", header_name(header))));
    }
    if (!header_list.append(header)) return std::unexpected(failure(false, "out of memory"));
  }
  // libcurl would otherwise ask large bodies to wait for "100 Continue", which some servers
  // never send.
  if (!header_list.append("Expect:")) return std::unexpected(failure(false, "out of memory"));

  auto transfer = impl_->acquire();
  if (!transfer) return std::unexpected(failure(false, "out of memory"));
  Exchange exchange;
  exchange.easy = transfer->easy;
  exchange.handler = &handler;
  impl_->configure(*transfer, exchange, method, url, header_list, body);
  HttpResult result = impl_->run(*transfer, exchange, std::move(stop));
  // The handle must not keep pointers to this request's headers and body while it waits.
  curl_easy_reset(transfer->easy);
  impl_->give_back(std::move(transfer));
  return result;
}

}  // namespace pavonix::platform
