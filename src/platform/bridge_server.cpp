#include "platform/bridge_server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "platform/assets.hpp"
#include "platform/json_reader.hpp"

namespace pavonix::platform {

namespace {

constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kInvokePrefix = "/api/invoke/";
// A comment frame this often tells a dead reader from a quiet one.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Commands may wait on locks held by running turns; the event streams hold a thread each.
constexpr std::size_t kServerThreads = 64;
constexpr std::size_t kMaxRequestBytes = 64 * 1024 * 1024;

void answer_json(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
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

struct BridgeServer::Impl {
  BridgeServerOptions options;
  BridgeHandler& handler;
  EventHub& events;
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> listener_ended = false;
  std::mutex stop_mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;

  Impl(BridgeServerOptions opts, BridgeHandler& h, EventHub& e)
      : options(std::move(opts)), handler(h), events(e) {}

  bool host_allowed(const httplib::Request& req) const {
    // The header's value is a copy: the name views into it, so it must outlive the checks.
    const std::string host = req.get_header_value("Host");
    std::string_view name = host_name(host);
    return is_loopback_name(name) || name == options.host;
  }

  // Same-origin requests from the page carry its own origin, or none at all.
  bool origin_allowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
  }

  bool authorized(const httplib::Request& req, bool query_allowed) const {
    std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ") &&
        same_secret(std::string_view(auth).substr(7), options.token)) {
      return true;
    }
    return query_allowed && req.has_param("token") &&
           same_secret(req.get_param_value("token"), options.token);
  }

  void serve_invoke(const httplib::Request& req, httplib::Response& res) {
    std::string_view command = std::string_view(req.path).substr(kInvokePrefix.size());
    auto answer = handler.invoke(command, req.body.empty() ? std::string_view("{}") : req.body);
    switch (answer.kind) {
      case BridgeHandler::Answer::Kind::ok:
        answer_json(res, 200, std::move(answer.body));
        break;
      case BridgeHandler::Answer::Kind::failed:
        answer_json(res, 400, json_string(answer.body));
        break;
      case BridgeHandler::Answer::Kind::unknown_command:
        answer_json(res, 404, json_string(answer.body));
        break;
    }
  }

  void serve_events(const httplib::Request& req, httplib::Response& res) {
    std::uint64_t after = events.last_id();
    if (req.has_header("Last-Event-ID")) {
      try {
        after = std::stoull(req.get_header_value("Last-Event-ID"));
      } catch (const std::exception&) {
        // A malformed id counts as none: the stream starts from now.
      }
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto cursor = std::make_shared<std::uint64_t>(after);
    res.set_chunked_content_provider(
        "text/event-stream", [this, cursor](std::size_t, httplib::DataSink& sink) {
          auto frames = events.wait_after(*cursor, kKeepAlive);
          if (events.closed()) {
            sink.done();
            return true;
          }
          std::string out;
          if (frames.empty()) out = ": keep-alive\n\n";
          for (const auto& frame : frames) {
            out += fmt::format("id: {}\ndata: {}\n\n", frame.id, frame.data);
            *cursor = frame.id;
          }
          return sink.write(out.data(), out.size());
        });
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    const Asset* asset = find_asset(req.path);
    if (asset == nullptr) {
      res.status = 404;
      res.set_content("Not found", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    // Built files carry their content hash in their names; the entry page does not.
    res.set_header("Cache-Control", asset->path == "index.html"
                                        ? "no-cache"
                                        : "public, max-age=31536000, immutable");
    res.set_content(std::string(asset->data), std::string(asset->mime));
  }

  void route(const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req) || !origin_allowed(req)) {
      answer_json(res, 403, json_string("forbidden"));
      return;
    }
    const bool api = std::string_view(req.path).starts_with(kApiPrefix);
    if (!api) {
      if (req.method == "GET" || req.method == "HEAD") {
        serve_asset(req, res);
      } else {
        answer_json(res, 405, json_string("method not allowed"));
      }
      return;
    }
    const bool event_stream = req.path == "/api/events";
    if (!authorized(req, event_stream)) {
      answer_json(res, 401, json_string("missing or wrong token"));
      return;
    }
    if (event_stream && req.method == "GET") {
      serve_events(req, res);
    } else if (std::string_view(req.path).starts_with(kInvokePrefix) && req.method == "POST") {
      serve_invoke(req, res);
    } else {
      answer_json(res, 404, json_string("not found"));
    }
  }

  // Every route goes through here, so that nothing thrown reaches the server's threads.
  void guarded(const httplib::Request& req, httplib::Response& res) {
    try {
      route(req, res);
    } catch (const std::exception& ex) {
      answer_json(res, 500, json_string(fmt::format("internal error: {}", ex.what())));
    } catch (...) {
      answer_json(res, 500, json_string("internal error"));
    }
  }
};

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() {
  stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(BridgeServerOptions options,
                                                          BridgeHandler& handler,
                                                          EventHub& events) {
  if (options.token.empty()) options.token = random_token();
  auto impl = std::make_unique<Impl>(std::move(options), handler, events);
  Impl* self = impl.get();
  auto& server = impl->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_payload_max_length(kMaxRequestBytes);
  auto handle = [self](const httplib::Request& req, httplib::Response& res) {
    self->guarded(req, res);
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Patch(".*", handle);
  server.Delete(".*", handle);
  server.Options(".*", handle);

  int port = impl->options.port;
  bool bound = port == 0 ? (port = server.bind_to_any_port(impl->options.host)) > 0
                         : server.bind_to_port(impl->options.host, port);
  if (!bound) {
    return fail(fmt::format("Cannot listen on {}:{}: {}", impl->options.host, impl->options.port,
                            std::strerror(errno)));
  }
  impl->options.port = port;
  impl->listener = std::thread([self] {
    self->server.listen_after_bind();
    self->listener_ended = true;
  });
  // httplib's stop() does nothing before the accept loop runs, so a server stopped right
  // after it started (a signal at start-up) would never end: wait for the loop.
  while (!server.is_running() && !impl->listener_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server.is_running()) {
    impl->listener.join();
    return fail(fmt::format("Cannot serve on {}:{}", impl->options.host, port));
  }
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
  impl_->server.stop();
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
