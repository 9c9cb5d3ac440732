/*
 * Implements a server connection over Streamable HTTP. Each request, notification and answer to a
 * server's request is a POST of its own, and an ExchangeReader passes every message of the reply,
 * whether a JSON body or an event stream, to a callback. A request's own response ends the
 * reading, and any other message goes to take_other. DeadlineStop merges a deadline and the
 * caller's stop token into the one token the HTTP client watches. Shared state sits behind mutex_,
 * because requests, the background stream thread and close run at once. start_listening starts
 * nothing until set_protocol has been called, and close joins the stream thread before the
 * session's DELETE.
 */
#include "mcp/http_transport.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mcp/sse_reader.hpp"
#include "platform/http_client.hpp"
#include "platform/http_status.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace pavonix::mcp {

namespace {

// Cap on a buffered (non-stream or refused) body: 64 << 20 is 67,108,864 bytes; past it on_body
// returns false and the read stops.
constexpr std::size_t kMaxJsonBody = std::size_t{64} << 20;
// How much of a refusal's body an error text shows.
constexpr std::size_t kShownBody = 300;
// Ending the session, telling of a cancelled request: short, so closing never waits long.
constexpr std::chrono::seconds kCourtesyLimit{2};
// Waits before a dropped GET or listen stream is opened again.
constexpr std::chrono::seconds kFirstReconnect{1};
// The reconnect wait doubles after each drop up to this cap: 1, 2, 4, 8, 16, 30, 30 s.
constexpr std::chrono::seconds kLongestReconnect{30};

// Casting to unsigned char keeps bytes above 127 out of the negative range that std::tolower must
// not get; folding is byte-wise ASCII only.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Headers the transport sets itself, which the configuration cannot replace.
bool is_protocol_header(std::string_view name) {
  // Header names are case-insensitive in HTTP, so a configured "accept" or "MCP-Session-Id" is
  // caught as well.
  const std::string folded = lower(name);
  return folded == "content-type" || folded == "accept" || folded == "mcp-session-id" ||
         folded == "mcp-protocol-version" || folded == "mcp-method" || folded == "mcp-name";
}

// A stop token that also fires at a deadline.
class DeadlineStop {
 public:
  // source_ is declared before forward_ and timer_, so it exists when they bind to it; if `outer`
  // is already stopped, the callback fires inside this constructor. The timer waits on a condition
  // variable nothing notifies, so it wakes only at `until` or when its own jthread is stopped.
  // Every exchange thus costs one thread.
  DeadlineStop(Clock::time_point deadline, std::stop_token outer)
      : forward_(std::move(outer), Forward{&source_}),
        timer_([this, deadline](std::stop_token end) {
          std::mutex mutex;
          std::unique_lock lock(mutex);
          std::condition_variable_any never;
          // The default deadline, time_point::max(), is clamped to a year ahead so the wait always
          // gets a finite time point.
          const auto until = std::min(deadline, Clock::now() + std::chrono::hours(24 * 365));
          never.wait_until(lock, end, until, [] { return false; });
          // A stop of the timer's own token means the object is being destroyed; only a wake
          // without it is a real timeout.
          if (!end.stop_requested()) {
            timed_out_ = true;
            source_.request_stop();
          }
        }) {}
  // Stops and joins the timer so that it never fires after the exchange that made it has returned.
  ~DeadlineStop() {
    timer_.request_stop();
    timer_.join();
  }

  std::stop_token token() const { return source_.get_token(); }
  bool timed_out() const { return timed_out_; }

 private:
  struct Forward {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };
  std::stop_source source_;
  std::atomic<bool> timed_out_ = false;
  std::stop_callback<Forward> forward_;
  std::jthread timer_;
};

// The body of one exchange: JSON, or events each holding a message.
class ExchangeReader final : public platform::HttpResponseHandler {
 public:
  // `on_message` gets every message of the body in order; returning false stops the reading.
  explicit ExchangeReader(std::function<bool(Json)> on_message)
      : on_message_(std::move(on_message)) {}

  void on_status(int status) override { status_ = status; }
  void on_header(std::string_view name, std::string_view value) override {
    const std::string folded = lower(name);
    if (folded == "content-type") {
      event_stream_ = lower(value).starts_with("text/event-stream");
    } else if (folded == "mcp-session-id") {
      session_id_ = std::string(value);
    }
  }
  // Only a 2xx event stream is parsed as it arrives; every other body is kept whole for finish()
  // or for the refusal text. A false from on_message_ passes through feed and stops the read.
  bool on_body(std::string_view bytes) override {
    if (status_ < 200 || status_ >= 300 || !event_stream_) {
      if (body_.size() + bytes.size() > kMaxJsonBody) return false;
      body_.append(bytes);
      return true;
    }
    return events_.feed(bytes, [&](std::string_view data) {
      Json message = Json::parse(data, nullptr, false);
      // Data that is not JSON is skipped, and reading goes on.
      if (message.is_discarded()) return true;  // priming events and the like
      return on_message_(std::move(message));
    });
  }

  // After the exchange: a JSON body's messages (one, or a batch).
  void finish() {
    // Stream messages were already delivered, so only a buffered 2xx JSON body is read here. A
    // batch stops at the first message whose callback returns false; an unparsable body delivers
    // nothing.
    if (event_stream_ || status_ < 200 || status_ >= 300 || body_.empty()) return;
    Json body = Json::parse(body_, nullptr, false);
    if (body.is_array()) {
      for (Json& message : body) {
        if (!on_message_(std::move(message))) return;
      }
    } else if (!body.is_discarded()) {
      on_message_(std::move(body));
    }
  }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  std::optional<long> retry() const { return events_.retry(); }

 private:
  std::function<bool(Json)> on_message_;
  int status_ = 0;
  bool event_stream_ = false;
  std::optional<std::string> session_id_;
  std::string body_;
  SseReader events_;
};

// Only the first 300 bytes are shown, decoded lossily so a UTF-8 sequence cut at that point still
// yields text, then trimmed; an empty excerpt leaves out the colon.
std::string refusal_text(int status, const std::string& body) {
  std::string text = fmt::format("it answered HTTP {} {}", status, platform::reason_phrase(status));
  const std::string excerpt(platform::trim_whitespace(platform::decode_utf8_lossy(
      std::string_view(body).substr(0, std::min(body.size(), kShownBody)))));
  if (!excerpt.empty()) text += ": " + excerpt;
  return text;
}

class HttpConnection final : public Connection {
 public:
  // Configured headers that clash with the protocol's own are dropped with a warning that names
  // the header but never its value; the rest are stored as "Name: value" lines.
  explicit HttpConnection(const HttpLaunch& launch)
      : server_(launch.server), url_(launch.url), http_(limits()) {
    for (const auto& [name, value] : launch.headers) {
      if (is_protocol_header(name)) {
        spdlog::warn(
            "MCP server {}: the header {} of its configuration is left out; Pavonix "
            "sets it itself",
            server_, name);
        continue;
      }
      headers_.push_back(name + ": " + value);
    }
  }

  // close() returns at once after its first run, so an explicit close followed by destruction does
  // the work once.
  ~HttpConnection() override { close(); }

  RequestResult request(std::string_view method, const Json& params,
                        const RequestLimits& limits) override {
    if (limits.stop.stop_requested()) {
      return std::unexpected(RequestFailure{RequestFailure::Kind::cancelled, {}, "cancelled"});
    }
    if (!alive()) return std::unexpected(gone_failure(ending()));
    // An atomic counter gives each request a distinct id even when many threads send at once.
    const RequestId id = next_id_++;
    std::optional<RequestResult> answer;
    // Only the response carrying this request's id is its answer; notifications, the server's own
    // requests and any other response go to take_other on the way.
    ExchangeReader reader([&](Json message) {
      Incoming in = read_message(std::move(message));
      if (in.kind == Incoming::Kind::response && own_id(in.id) == id) {
        if (in.error) {
          answer = std::unexpected(RequestFailure{RequestFailure::Kind::rpc, *in.error, {}, 0});
        } else {
          answer = std::move(in.result);
        }
        return false;  // the answer ends the exchange
      }
      take_other(in);
      return true;
    });
    DeadlineStop stop(limits.deadline, limits.stop);
    auto sent = http_.post(url_, headers_for(method, limits.item_name),
                           request_text(id, method, params), reader, stop.token());
    // finish() only after a completed post, so a cut-off body is never parsed.
    if (sent) reader.finish();
    // The session id is taken only from the initialize exchange; ids on later replies are ignored.
    if (reader.session_id() && method == kInitializeMethod) {
      std::lock_guard lock(mutex_);
      session_id_ = reader.session_id();
    }
    // Checked first: once the matching response has arrived, how the post itself ended does not
    // matter.
    if (answer) return std::move(*answer);
    if (!sent && sent.error().cancelled) {
      if (limits.cancel_on_stop) tell_cancelled(id, limits.stop.stop_requested());
      // When the deadline and the caller's stop both fired, the caller's stop wins and the result
      // is "cancelled".
      if (stop.timed_out() && !limits.stop.stop_requested()) {
        return std::unexpected(RequestFailure{RequestFailure::Kind::timed_out, {}, "timed out"});
      }
      return std::unexpected(RequestFailure{RequestFailure::Kind::cancelled, {}, "cancelled"});
    }
    if (!sent) {
      return std::unexpected(transport_failure(
          fmt::format("{} could not be reached: {}", url_, sent.error().description)));
    }
    // The post completed but held no answer: refusal() sorts it by status.
    return std::unexpected(refusal(reader));
  }

  // A notification has no RequestLimits, so its exchange is bounded by the client's connect
  // timeout and cannot be stopped from outside. Messages in its reply still reach take_other.
  Result<void> notify(std::string_view method, const Json& params) override {
    ExchangeReader reader([&](Json message) {
      take_other(read_message(std::move(message)));
      return true;
    });
    DeadlineStop stop(Clock::now() + http_.limits().connect_timeout, {});
    auto sent = http_.post(url_, headers_for(method, {}), notification_text(method, params), reader,
                           stop.token());
    if (!sent)
      return fail(fmt::format("{} could not be reached: {}", url_, sent.error().description));
    if (reader.status() < 200 || reader.status() >= 300) {
      return fail(refusal_text(reader.status(), reader.body()));
    }
    return {};
  }

  void set_protocol(const Protocol& protocol) override {
    std::lock_guard lock(mutex_);
    protocol_ = protocol;
  }

  void set_listener(MessageListener listener) override {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

  // Sessions-era protocols get the GET stream; other eras stream only when listen params are
  // given. Without a settled protocol nothing starts.
  void start_listening(const std::optional<Json>& listen) override {
    std::optional<Protocol> protocol;
    {
      std::lock_guard lock(mutex_);
      protocol = protocol_;
    }
    if (!protocol) return;
    if (has_http_sessions(protocol->era)) {
      stream_ = std::thread([this] { keep_streaming(std::nullopt); });
    } else if (listen) {
      stream_ = std::thread([this, listen] { keep_streaming(*listen); });
    }
  }

  bool alive() const override {
    std::lock_guard lock(mutex_);
    return !ended_;
  }

  std::string ending() const override {
    std::lock_guard lock(mutex_);
    return ending_;
  }

  std::string stderr_tail() const override { return {}; }

  // The first call does the work. An earlier ending text, such as a lost session, is kept. The
  // stream thread is stopped and joined before the DELETE, which is sent only if a session id was
  // ever received and is bounded by kCourtesyLimit.
  void close() override {
    std::optional<std::string> session;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      if (!ended_) {
        ended_ = true;
        ending_ = "it was shut down";
      }
      session = session_id_;
    }
    stream_stop_.request_stop();
    if (stream_.joinable()) stream_.join();
    if (!session) return;
    ExchangeReader ignored([](Json) { return true; });
    DeadlineStop stop(Clock::now() + kCourtesyLimit, {});
    auto ended = http_.remove(url_, headers_for("", {}), ignored, stop.token());
    spdlog::debug("MCP server {}: session ended ({})", server_,
                  ended ? fmt::format("HTTP {}", ignored.status()) : ended.error().description);
  }

 private:
  static platform::HttpLimits limits() {
    platform::HttpLimits limits;
    // Each request has a deadline of its own (DeadlineStop); a stream may wait long between
    // messages.
    limits.idle_timeout = std::chrono::hours(24);
    return limits;
  }

  // Configured headers first, then the fixed Content-Type and Accept, then the protocol's and the
  // session's under the lock. An empty method and name serve DELETE, the GET stream and quiet
  // posts.
  std::vector<std::string> headers_for(std::string_view method, std::string_view name) const {
    std::vector<std::string> headers = headers_;
    headers.emplace_back("Content-Type: application/json");
    headers.emplace_back("Accept: application/json, text/event-stream");
    std::lock_guard lock(mutex_);
    for (auto& header : http_headers(protocol_, method, name)) headers.push_back(std::move(header));
    if (session_id_) headers.push_back("Mcp-Session-Id: " + *session_id_);
    return headers;
  }

  // A notification goes to the listener; a request of the server's is answered by another POST.
  void take_other(const Incoming& in) {
    // The listener is copied under the lock and called outside it, so it may call back into this
    // connection without deadlock. Responses that reach here are dropped.
    if (in.kind == Incoming::Kind::notification) {
      MessageListener listener;
      {
        std::lock_guard lock(mutex_);
        listener = listener_;
      }
      if (listener) listener(in);
    } else if (in.kind == Incoming::Kind::request) {
      post_quietly(answer_server_request(in));
    }
  }

  void post_quietly(const std::string& body) {
    ExchangeReader ignored([](Json) { return true; });
    DeadlineStop stop(Clock::now() + kCourtesyLimit, {});
    // The outcome is discarded; the post is capped at kCourtesyLimit so it never holds up its
    // caller for long.
    static_cast<void>(http_.post(url_, headers_for("", {}), body, ignored, stop.token()));
  }

  void tell_cancelled(RequestId id, bool by_user) {
    // Legacy is assumed when no protocol is set yet, for instance when initialize itself ran out
    // of time.
    Era era = Era::legacy;
    {
      std::lock_guard lock(mutex_);
      if (protocol_) era = protocol_->era;
    }
    // Modern servers take the closed stream itself as the cancellation.
    if (!http_cancels_by_notification(era)) return;
    post_quietly(notification_text(
        "notifications/cancelled",
        Json{{"requestId", id}, {"reason", by_user ? "Cancelled by the user" : "Timed out"}}));
  }

  RequestFailure refusal(const ExchangeReader& reader) {
    const int status = reader.status();
    bool has_session = false;
    {
      std::lock_guard lock(mutex_);
      has_session = session_id_.has_value();
    }
    // Marking the connection ended makes alive() false, so later requests fail at once and the hub
    // opens a new session.
    if (status == 404 && has_session) {
      // The server forgot the session: this connection is over, a new one starts afresh.
      std::lock_guard lock(mutex_);
      ended_ = true;
      ending_ = "its session ended (it answered HTTP 404 Not Found)";
      return gone_failure(ending_);
    }
    // A 2xx that reached this point carried no response with the request's id.
    if (status >= 200 && status < 300) {
      return transport_failure("its answer held no response to the request");
    }
    // A JSON-RPC error in the body says more than the status.
    Json body = Json::parse(reader.body(), nullptr, false);
    // A body holding a JSON-RPC error is reported as an rpc failure that keeps the HTTP status;
    // any other body becomes a transport failure with the refusal text.
    Incoming in = body.is_discarded() ? Incoming{} : read_message(std::move(body));
    if (in.error) return RequestFailure{RequestFailure::Kind::rpc, *in.error, {}, status};
    RequestFailure failure = transport_failure(refusal_text(status, reader.body()));
    failure.http_status = status;
    return failure;
  }

  // The GET stream (legacy) or the listen request's stream (modern), opened again after it
  // drops, until the connection closes.
  void keep_streaming(const std::optional<Json>& listen) {
    // Each pass opens a fresh exchange. A listen request gets a new id each time, and the GET asks
    // for the event stream only. A 405, 404 or 400 ends the loop for good; a drop, a network error
    // or any other status leads to a pause and another try.
    const std::stop_token stop = stream_stop_.get_token();
    auto wait = std::chrono::milliseconds(kFirstReconnect);
    while (!stop.stop_requested()) {
      ExchangeReader reader([&](Json message) {
        take_other(read_message(std::move(message)));
        return true;
      });
      platform::HttpResult streamed;
      if (listen) {
        const RequestId id = next_id_++;
        streamed = http_.post(url_, headers_for(kListenMethod, {}),
                              request_text(id, kListenMethod, *listen), reader, stop);
      } else {
        std::vector<std::string> headers = headers_for("", {});
        std::erase_if(headers, [](const std::string& h) { return h.starts_with("Accept:"); });
        headers.emplace_back("Accept: text/event-stream");
        streamed = http_.get(url_, headers, reader, stop);
      }
      if (stop.stop_requested()) return;
      const int status = reader.status();
      // A 405, 404 or 400 means the server keeps no such stream, so the thread ends here.
      if (streamed && (status == 405 || status == 404 || status == 400)) {
        spdlog::debug("MCP server {} offers no stream of its own messages (HTTP {})", server_,
                      status);
        return;
      }
      // A retry field from the stream, in milliseconds, replaces this pause; the doubling then
      // goes on from it.
      if (auto retry = reader.retry()) wait = std::chrono::milliseconds(*retry);
      std::mutex mutex;
      std::unique_lock lock(mutex);
      std::condition_variable_any pause;
      // Nothing notifies this wait, so it sleeps the full pause unless close() stops the token.
      pause.wait_for(lock, stop, wait, [] { return false; });
      wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestReconnect);
    }
  }

  const std::string server_;
  const std::string url_;
  platform::HttpSession http_;
  std::vector<std::string> headers_;  // the configuration's
  // Shared by request() and the listen loop, so their ids never collide.
  std::atomic<RequestId> next_id_ = 1;

  mutable std::mutex mutex_;
  std::optional<Protocol> protocol_;
  std::optional<std::string> session_id_;
  MessageListener listener_;
  bool ended_ = false;
  bool closed_ = false;
  std::string ending_;

  std::stop_source stream_stop_;
  std::thread stream_;
};

}  // namespace

Result<std::unique_ptr<Connection>> start_http(const HttpLaunch& launch) {
  // Never fails here: the connection is built without sending anything.
  return std::make_unique<HttpConnection>(launch);
}

}  // namespace pavonix::mcp
