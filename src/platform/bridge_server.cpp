#include "platform/bridge_server.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>

#include <array>
#include <charconv>
#include <exception>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/assets.hpp"
#include "platform/json_reader.hpp"
#include "platform/runtime.hpp"

namespace pavonix::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Kind = BridgeHandler::Answer::Kind;
using Request = http::request<http::string_body>;

constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kInvokePrefix = "/api/invoke/";
constexpr std::string_view kEventsPath = "/api/events";
constexpr std::size_t kMaxEventStreams = 64;
// The page's request heads are a few hundred bytes; a larger one gets 431.
constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;

constexpr std::uint64_t kDefaultBodyLimit = 32 * 1024 * 1024;
struct BodyLimit {
  std::string_view command;
  std::uint64_t bytes;
};
// Commands whose arguments may be larger than the default: a skill archive of up to 50 MiB
// unpacked arrives as base64.
constexpr std::array<BodyLimit, 1> kLargerBodyLimits{{{"skill_import", 80 * 1024 * 1024}}};

// A body or an answer that takes longer than this on loopback belongs to a stuck peer.
constexpr auto kTransferTimeout = std::chrono::seconds(60);
// After an answer that leaves a body unread, what the client still sends is read and dropped
// for this long before closing: closing with unread data resets the connection, and the reset
// can throw away the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Reads of a body take this much at a time; the buffer shrinks back once the body is in.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// Bytes read only to be dropped: after a refusal, and from an event-stream reader.
constexpr std::size_t kDrainBytes = 64 * 1024;
constexpr std::size_t kStreamReaderBytes = 512;
// When accepting fails (out of descriptors, most likely), the waiting connections stay queued.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Commands may wait long on locks held by running turns, so the pool grows rather than queue.
constexpr std::size_t kCommandThreads = 4;
constexpr std::size_t kMaxCommandThreads = 64;

// The one place where an answer's kind becomes an HTTP status.
http::status status_for(Kind kind) {
  switch (kind) {
    case Kind::ok:
      return http::status::ok;
    case Kind::invalid_argument:
      return http::status::bad_request;
    case Kind::not_found:
    case Kind::unknown_command:
      return http::status::not_found;
    case Kind::conflict:
      return http::status::conflict;
    case Kind::unavailable:
      return http::status::service_unavailable;
    case Kind::internal:
      return http::status::internal_server_error;
  }
  return http::status::internal_server_error;
}

std::uint64_t body_limit_for(std::string_view command) {
  for (const auto& limit : kLargerBodyLimits) {
    if (limit.command == command) return limit.bytes;
  }
  return kDefaultBodyLimit;
}

std::string_view to_std(beast::string_view text) {
  return {text.data(), text.size()};
}

// Compares without an early exit, so the time taken says nothing about the token.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The host name of a Host header value, without its port: "127.0.0.1", "localhost", "[::1]".
std::string_view host_name(std::string_view host) {
  if (host.starts_with('[')) {
    auto end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(0, end + 1);
  }
  auto colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool is_loopback_name(std::string_view name) {
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded (a malformed one is kept as it is); in a query, "+" is a space.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += plus_is_space && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

struct Target {
  std::string path;  // decoded
  std::string_view query;
};

Target split_target(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {percent_decode(target, false), {}};
  return {percent_decode(target.substr(0, mark), false), target.substr(mark + 1)};
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto end = query.find('&');
    std::string_view pair = query.substr(0, end);
    auto equals = pair.find('=');
    if (percent_decode(pair.substr(0, equals), true) == key) {
      return equals == std::string_view::npos ? std::string()
                                              : percent_decode(pair.substr(equals + 1), true);
    }
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
  }
  return std::nullopt;
}

// The id a reconnecting event-stream reader saw last; none when absent or malformed.
std::optional<std::uint64_t> last_event_id(const Request& request) {
  std::string_view text = to_std(request["Last-Event-ID"]);
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// Where a reader starts: after the id it saw last, or at the newest frame when it saw none. An
// id newer than any here was seen from an earlier run of the server (a restart with the same
// token); the reader then gets all that is remembered, and the numbers starting over tell the
// page that it missed what went before.
std::uint64_t resume_cursor(std::optional<std::uint64_t> seen, std::uint64_t newest) {
  if (!seen) return newest;
  return *seen <= newest ? *seen : 0;
}

std::string sse_chunk(std::string_view text) {
  return fmt::format("{:x}\r\n{}\r\n", text.size(), text);
}

class Connection;

}  // namespace

// ---- EventHub ----

void EventHub::publish(std::string_view channel, std::string_view event_json) {
  std::string data = "{\"channel\":" + json_string(channel) + ",\"payload\":";
  data += event_json;
  data += '}';
  std::lock_guard lock(mutex_);
  frames_.push_back(Frame{next_id_++, std::move(data)});
  while (frames_.size() > remembered_) frames_.pop_front();
  changed_.notify_all();
}

std::uint64_t EventHub::last_id() const {
  std::lock_guard lock(mutex_);
  return next_id_ - 1;
}

std::vector<EventHub::Frame> EventHub::wait_after(std::uint64_t after,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || next_id_ - 1 > after; });
  std::vector<Frame> out;
  if (closed_) return out;
  for (const auto& frame : frames_) {
    if (frame.id > after) out.push_back(frame);
  }
  return out;
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool EventHub::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- BridgeServer ----

// Every connection lives on the one event thread; only commands leave it, for the worker pool,
// and their answers come back to it.
struct BridgeServer::Impl {
  Impl(BridgeServerOptions opts, BridgeHandler& h, EventHub& e)
      : options(std::move(opts)), handler(h), events(e) {}

  BridgeServerOptions options;
  BridgeHandler& handler;
  EventHub& events;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  std::set<std::shared_ptr<Connection>> streams;  // the open event streams
  WorkerPool commands{kCommandThreads, kMaxCommandThreads};
  std::thread event_thread;
  std::thread pump_thread;
  std::mutex stop_mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;

  Result<void> listen();
  void accept();
  void run_events();
  void pump_events();
  template <class Visit>
  void for_each_stream(Visit visit);

  // Nothing a command throws reaches the pool: it becomes an internal error.
  BridgeHandler::Answer answer(std::string_view command, std::string_view args_json) {
    try {
      return handler.invoke(command, args_json.empty() ? std::string_view("{}") : args_json);
    } catch (const std::exception& ex) {
      return {Kind::internal, fmt::format("internal error: {}", ex.what())};
    } catch (...) {
      return {Kind::internal, "internal error"};
    }
  }

  bool host_allowed(const Request& request) const {
    std::string_view name = host_name(to_std(request[http::field::host]));
    return is_loopback_name(name) || name == options.host;
  }

  // Same-origin requests from the page carry its own origin, or none at all.
  bool origin_allowed(const Request& request) const {
    auto origin = request.find(http::field::origin);
    if (origin == request.end()) return true;
    return to_std(origin->value()) == "http://" + std::string(to_std(request[http::field::host]));
  }

  bool authorized(const Request& request, std::string_view query) const {
    std::string_view auth = to_std(request[http::field::authorization]);
    if (auth.starts_with("Bearer ") && same_secret(auth.substr(7), options.token)) return true;
    auto token = query_value(query, "token");
    return token && same_secret(*token, options.token);
  }
};

namespace {

// One client connection: request heads read under a deadline, then an answer from the page's
// files, a command's answer from the worker pool, or an event stream that lasts.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(BridgeServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  void start() { read_head(); }

  // Event streams: writes what the hub holds after this reader's cursor.
  void send_frames() {
    if (!streaming_ || writing_) return;
    std::string text;
    for (const auto& frame : server_.events.wait_after(cursor_, std::chrono::milliseconds(0))) {
      text += fmt::format("id: {}\ndata: {}\n\n", frame.id, frame.data);
      cursor_ = frame.id;
    }
    if (!text.empty()) pending_ += sse_chunk(text);
    write_pending();
  }

  // Event streams: a comment, unless the last write has been stuck for a whole period, which
  // means the reader has stopped reading.
  void keep_alive() {
    if (!streaming_) return;
    if (writing_) {
      if (stalled_) return end_stream();
      stalled_ = true;
      return;
    }
    pending_ += sse_chunk(": keep-alive\n\n");
    write_pending();
  }

 private:
  void read_head() {
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    // The body's limit depends on the command, which is known once the head is in.
    parser_->body_limit(boost::none);
    stream_.expires_after(server_.options.head_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return refuse(http::status::request_header_fields_too_large, "request head too large");
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return close();
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return refuse(http::status::bad_request, "malformed request");
    }
    if (ec) return close();  // the head deadline, or the peer went away
    stream_.expires_never();
    route();
  }

  // Every check is made on the head alone: a request that is refused never has its body read.
  void route() {
    const Request& request = parser_->get();
    Target target = split_target(to_std(request.target()));
    // Two Hosts (or Origins) could be read differently here and by a proxy in front.
    if (request.count(http::field::host) > 1 || request.count(http::field::origin) > 1) {
      return refuse(http::status::bad_request, "more than one Host or Origin header");
    }
    if (!server_.host_allowed(request) || !server_.origin_allowed(request)) {
      return refuse(http::status::forbidden, "forbidden");
    }
    if (!target.path.starts_with(kApiPrefix)) {
      if (request.method() == http::verb::get || request.method() == http::verb::head) {
        return serve_asset(target.path);
      }
      return refuse(http::status::method_not_allowed, "method not allowed");
    }
    const bool event_stream = target.path == kEventsPath;
    // Only the event stream takes the token in its address: EventSource cannot send headers.
    if (!server_.authorized(request, event_stream ? target.query : std::string_view())) {
      return refuse(http::status::unauthorized, "missing or wrong token");
    }
    if (event_stream && request.method() == http::verb::get) return open_event_stream();
    if (target.path.starts_with(kInvokePrefix) && request.method() == http::verb::post) {
      return read_arguments(target.path.substr(kInvokePrefix.size()));
    }
    refuse(http::status::not_found, "not found");
  }

  void serve_asset(const std::string& path) {
    const Asset* asset = find_asset(path);
    if (asset == nullptr) {
      http::response<http::string_body> response{http::status::not_found, 11};
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = "Not found";
      return send(std::move(response));
    }
    http::response<http::span_body<const char>> response{http::status::ok, 11};
    response.set(http::field::content_type, asset->mime);
    response.set("Content-Security-Policy", kContentSecurityPolicy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    // Built files carry their content hash in their names; the entry page does not.
    response.set(http::field::cache_control,
                 asset->path == "index.html" ? "no-cache" : "public, max-age=31536000, immutable");
    response.body() = {asset->data.data(), asset->data.size()};
    send(std::move(response));
  }

  // The body is read only when it fits the command's limit.
  void read_arguments(std::string command) {
    const std::uint64_t limit = body_limit_for(command);
    if (auto length = parser_->content_length(); length && *length > limit) {
      return refuse_too_large(limit);
    }
    if (parser_->is_done()) return run_command(std::move(command));
    parser_->body_limit(limit);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(kTransferTimeout);
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this(), command = std::move(command)](
                                   beast::error_code ec, std::size_t) mutable {
                                 if (ec) return self->close();
                                 self->read_body(std::move(command));
                               });
    }
    read_body(std::move(command));
  }

  void read_body(std::string command) {
    // The parser takes all that is buffered at every step, so the next read is only as large as
    // the room left: without room set aside, a body comes in 512-byte reads.
    buffer_.reserve(kBodyReadBytes);
    stream_.expires_after(kTransferTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this(), command = std::move(command)](
                         beast::error_code ec, std::size_t) mutable {
                       // A chunked body is cut off as soon as it passes the limit.
                       if (ec == http::error::body_limit) {
                         return self->refuse_too_large(body_limit_for(command));
                       }
                       if (ec) return self->close();
                       self->stream_.expires_never();
                       self->buffer_.shrink_to_fit();
                       self->run_command(std::move(command));
                     });
  }

  void run_command(std::string command) {
    std::string args = std::move(parser_->get().body());
    server_.commands.submit(
        [self = shared_from_this(), command = std::move(command), args = std::move(args)] {
          auto answer = self->server_.answer(command, args);
          asio::post(self->server_.io, [self, answer = std::move(answer)]() mutable {
            self->send_answer(std::move(answer));
          });
        });
  }

  void send_answer(BridgeHandler::Answer answer) {
    send_json(status_for(answer.kind),
              answer.kind == Kind::ok ? std::move(answer.body) : json_string(answer.body));
  }

  void refuse_too_large(std::uint64_t limit) {
    refuse(http::status::payload_too_large,
           fmt::format("request body too large: the limit is {} bytes", limit));
  }

  void refuse(http::status status, std::string_view text) { send_json(status, json_string(text)); }

  void send_json(http::status status, std::string body) {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(body);
    send(std::move(response));
  }

  // The connection serves another request only when this one was read whole.
  bool reusable() const {
    return parser_->is_header_done() && parser_->is_done() && parser_->get().keep_alive();
  }

  template <class Body>
  void send(http::response<Body>&& response) {
    const bool keep = reusable();
    response.keep_alive(keep);
    response.prepare_payload();
    // The answer to HEAD says how long the body would be and leaves it out.
    if (parser_->is_header_done() && parser_->get().method() == http::verb::head) {
      response.body() = typename Body::value_type{};
    }
    stream_.expires_after(kTransferTimeout);
    beast::async_write(stream_, http::message_generator(std::move(response)),
                       [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         if (keep) return self->read_head();
                         self->linger_close();
                       });
  }

  void linger_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    scratch_.resize(kDrainBytes);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void open_event_stream() {
    if (server_.streams.size() >= kMaxEventStreams) {
      return refuse(http::status::service_unavailable, "too many event streams are open");
    }
    cursor_ = resume_cursor(last_event_id(parser_->get()), server_.events.last_id());
    streaming_ = true;
    server_.streams.insert(shared_from_this());
    pending_ =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-store\r\n"
        "X-Accel-Buffering: no\r\n"
        "Transfer-Encoding: chunked\r\n"
        "\r\n";
    scratch_.resize(kStreamReaderBytes);
    watch_reader();
    send_frames();
  }

  // A reader sends nothing once its stream is open; the read ends when it goes away.
  void watch_reader() {
    stream_.socket().async_read_some(
        asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->end_stream();
          self->watch_reader();
        });
  }

  void write_pending() {
    if (writing_ || pending_.empty()) return;
    writing_ = true;
    writing_now_.swap(pending_);
    pending_.clear();
    asio::async_write(stream_.socket(), asio::buffer(writing_now_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->stalled_ = false;
                        if (ec) return self->end_stream();
                        self->send_frames();
                      });
  }

  void end_stream() {
    if (!streaming_) return;
    streaming_ = false;
    server_.streams.erase(shared_from_this());
    close();
  }

  BridgeServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::vector<char> scratch_;  // bytes read only to be dropped
  // The event stream, once the connection is one.
  bool streaming_ = false;
  std::uint64_t cursor_ = 0;
  std::string pending_;
  std::string writing_now_;
  bool writing_ = false;
  bool stalled_ = false;
};

}  // namespace

Result<void> BridgeServer::Impl::listen() {
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(options.host, std::to_string(options.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  for (const auto& entry : endpoints) {
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      options.port = acceptor.local_endpoint().port();
      return {};
    }
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return fail(fmt::format("Cannot listen on {}:{}: {}", options.host, options.port,
                          ec ? ec.message() : "no address"));
}

void BridgeServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      spdlog::warn("browser mode cannot accept a connection: {}", ec.message());
      accept_retry.expires_after(kAcceptRetry);
      accept_retry.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(*this, std::move(socket))->start();
    accept();
  });
}

// A failure inside one connection's handler must not end the thread that serves them all.
void BridgeServer::Impl::run_events() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& ex) {
      spdlog::error("browser mode: {}", ex.what());
    } catch (...) {
      spdlog::error("browser mode: unexpected failure");
    }
  }
}

template <class Visit>
void BridgeServer::Impl::for_each_stream(Visit visit) {
  // A visit may end a stream, which takes it out of the set.
  std::vector<std::shared_ptr<Connection>> open(streams.begin(), streams.end());
  for (const auto& stream : open) visit(*stream);
}

// Waits on the hub for every event stream at once, and tells them when there is something to
// send and when a keep-alive comment is due.
void BridgeServer::Impl::pump_events() {
  using Clock = std::chrono::steady_clock;
  std::uint64_t seen = events.last_id();
  auto next_keep_alive = Clock::now() + options.event_keep_alive;
  while (!events.closed()) {
    auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_keep_alive - Clock::now());
    auto frames = events.wait_after(seen, std::max(wait, std::chrono::milliseconds(0)));
    if (!frames.empty()) {
      seen = frames.back().id;
      asio::post(io, [this] { for_each_stream([](Connection& stream) { stream.send_frames(); }); });
    }
    if (Clock::now() >= next_keep_alive) {
      next_keep_alive = Clock::now() + options.event_keep_alive;
      asio::post(io, [this] { for_each_stream([](Connection& stream) { stream.keep_alive(); }); });
    }
  }
}

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() {
  stop();
  if (impl_->event_thread.joinable()) impl_->event_thread.join();
  if (impl_->pump_thread.joinable()) impl_->pump_thread.join();
}

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(BridgeServerOptions options,
                                                          BridgeHandler& handler,
                                                          EventHub& events) {
  if (options.token.empty()) options.token = random_token();
  auto impl = std::make_unique<Impl>(std::move(options), handler, events);
  PAVONIX_TRY(impl->listen());
  impl->accept();
  Impl* self = impl.get();
  impl->event_thread = std::thread([self] { self->run_events(); });
  impl->pump_thread = std::thread([self] { self->pump_events(); });
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

int BridgeServer::port() const {
  return impl_->options.port;
}

const std::string& BridgeServer::token() const {
  return impl_->options.token;
}

std::string BridgeServer::url() const {
  std::string host = impl_->options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("http://{}:{}/?token={}", host, port(), token());
}

void BridgeServer::wait() {
  std::unique_lock lock(impl_->stop_mutex);
  impl_->stopped_changed.wait(lock, [&] { return impl_->stopped; });
}

void BridgeServer::stop() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->events.close();
  impl_->io.stop();
  impl_->stopped_changed.notify_all();
}

std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

}  // namespace pavonix::platform
