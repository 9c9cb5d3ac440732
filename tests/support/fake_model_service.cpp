#include "support/fake_model_service.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/json_reader.hpp"

namespace pavonix::test {

namespace {

constexpr std::string_view kCompletionsPath = "/v1/chat/completions";
constexpr std::string_view kModelsPath = "/v1/models";
// Enough workers for many held streams and idle keep-alive connections at once.
constexpr std::size_t kWorkerThreads = 32;

// The four-iterator std::equal also compares lengths, so "Content" does not match "Content-Type".
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// httplib reports the peer and the local end as pseudo headers; they were never sent.
bool is_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string text_member(const platform::Json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The ids of the assistant's tool calls that no tool message answers before the next user or
// assistant message (or the end), as the real service checks them; empty when all are answered
// or the body is no conversation.
std::vector<std::string> unanswered_tool_calls(std::string_view body) {
  // Parsing does not throw: text that is not JSON gives a discarded value, which is not an object,
  // so the result is empty.
  const auto request = platform::Json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) {
    return {};
  }
  std::vector<std::string> open;
  for (const auto& message : request["messages"]) {
    if (!message.is_object()) continue;
    const std::string role = text_member(message, "role");
    if (role == "tool") {
      // Erasing an id that is not open does nothing, so a tool message for an unknown id is
      // ignored.
      std::erase(open, text_member(message, "tool_call_id"));
      continue;
    }
    // Example: assistant with calls a and b, then tool a, then user. When the user message
    // arrives, b is still open, so {b} is returned.
    if (!open.empty()) return open;
    auto calls = message.find("tool_calls");
    if (role != "assistant" || calls == message.end() || !calls->is_array()) continue;
    for (const auto& call : *calls) {
      // A call without a string id is tracked under the empty id.
      if (call.is_object()) open.push_back(text_member(call, "id"));
    }
  }
  return open;
}

// The first Content-Type header wins, matched in any letter case. Without one, the body is
// text/plain.
std::string content_type_of(const ScriptedResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "Content-Type")) return value;
  }
  return "text/plain";
}

}  // namespace

// ---- scripted responses ----

ScriptedResponse ScriptedResponse::json(std::string body, int status) {
  return text(status, std::move(body), "application/json");
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", std::move(content_type));
  return response;
}

ScriptedResponse ScriptedResponse::event_stream(std::string raw) {
  // The status is always 200 here; read_body sets the scripted status afterwards.
  ScriptedResponse response = text(200, std::move(raw), "text/event-stream");
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.chunked = true;
  return response;
}

ScriptedResponse ScriptedResponse::sse(const std::vector<std::string>& payloads, bool done) {
  return event_stream(sse_body(payloads, done));
}

ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

ScriptedResponse& ScriptedResponse::cut_at(std::size_t position) {
  cuts.insert(position);
  return *this;
}

ScriptedResponse& ScriptedResponse::cut_every(std::size_t bytes) {
  // Cuts are based on the body's current size, so this must come after the body is set. A size of
  // 0 adds no cuts. Example: a 20-byte body with bytes 8 gets cuts at 8 and 16.
  for (std::size_t at = bytes; bytes > 0 && at < body.size(); at += bytes) cuts.insert(at);
  return *this;
}

ScriptedResponse& ScriptedResponse::pause_at(std::size_t position,
                                             std::chrono::milliseconds pause) {
  // A pause and a gate at the same position share one Hold; wait_at runs the pause first and then
  // the gate.
  holds[position].pause = pause;
  return *this;
}

ScriptedResponse& ScriptedResponse::gate_at(std::size_t position, std::string gate) {
  holds[position].gate = std::move(gate);
  return *this;
}

ScriptedResponse& ScriptedResponse::drop_at(std::size_t position) {
  // There is only one drop position, so a later call replaces an earlier one.
  drop = position;
  return *this;
}

ScriptedResponse& ScriptedResponse::gate_head(std::string gate) {
  head_gate = std::move(gate);
  return *this;
}

std::size_t ScriptedResponse::after(std::string_view text) const {
  const auto at = body.find(text);
  // The position just past the first occurrence. Example: for the body "abcdef", after("cd") is 4.
  if (at == std::string::npos) throw std::invalid_argument("not in the body: " + std::string(text));
  return at + text.size();
}

std::string sse_body(const std::vector<std::string>& payloads, bool done) {
  std::string body;
  for (const auto& payload : payloads) {
    body += "data: ";
    body += payload;
    body += "\n\n";
  }
  // Example: payloads {"x"} with done give "data: x\n\ndata: [DONE]\n\n".
  if (done) body += "data: [DONE]\n\n";
  return body;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// ---- the service ----

struct FakeModelService::State {
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> listener_ended{false};

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::deque<std::shared_ptr<const ScriptedResponse>> queue;
  std::shared_ptr<const ScriptedResponse> fallback;
  std::shared_ptr<const ScriptedResponse> models;
  // reached and released are never cleared, so a gate released once stays open for every later
  // response, and a release that comes before the gate is reached is kept as well.
  std::set<std::string> reached;
  std::set<std::string> released;
  std::vector<RecordedRequest> requests;

  void release(const std::string& gate) {
    {
      std::lock_guard lock(mutex);
      released.insert(gate);
    }
    // Notifying after the lock is released lets woken waiters take the mutex at once.
    changed.notify_all();
  }

  void record(const httplib::Request& req) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    for (const auto& [name, value] : req.headers) {
      if (!is_pseudo_header(name)) recorded.headers.emplace_back(name, value);
    }
    recorded.body = req.body;
    // The port is kept even though the REMOTE_PORT pseudo header is dropped above.
    recorded.remote_port = req.remote_port;
    std::lock_guard lock(mutex);
    requests.push_back(std::move(recorded));
    changed.notify_all();
  }

  std::shared_ptr<const ScriptedResponse> next_response() {
    std::lock_guard lock(mutex);
    // The fallback may be null, in which case serve answers 500. Fallback is the same object for
    // every request after the queue runs out.
    if (queue.empty()) return fallback;
    auto response = queue.front();
    queue.pop_front();
    return response;
  }

  // Waits at a hold; false when the service is stopping.
  bool wait_at(const Hold& hold) {
    std::unique_lock lock(mutex);
    if (hold.pause.count() > 0) {
      // The pause ends early when the service starts stopping.
      changed.wait_for(lock, hold.pause, [&] { return stopping; });
    }
    if (!hold.gate.empty()) {
      // The gate is marked reached before the wait, and waiters are notified, so
      // wait_until_gate_reached returns while this response is still held.
      reached.insert(hold.gate);
      changed.notify_all();
      changed.wait(lock, [&] { return stopping || released.contains(hold.gate); });
    }
    return !stopping;
  }

  void serve(httplib::Response& res) {
    auto script = next_response();
    if (!script) {
      res.status = 500;
      res.set_content(R"({"error":"no scripted response left"})", "application/json");
      return;
    }
    send(res, std::move(script));
  }

  void send(httplib::Response& res, std::shared_ptr<const ScriptedResponse> script) {
    // A head gate holds the response before its status or headers are set. When the service is
    // stopping, this returns with res untouched.
    if (!script->head_gate.empty() && !wait_at(Hold{{}, script->head_gate})) return;
    res.status = script->status;
    for (const auto& [name, value] : script->headers) {
      // Content-Type is left out here because it is passed separately to set_content or to the
      // content provider below.
      if (!iequals(name, "Content-Type")) res.set_header(name, value);
    }
    const std::string content_type = content_type_of(*script);
    // A body with no chunking, cuts, holds or drop is sent in one set_content; everything else
    // goes through PieceWriter.
    if (!script->chunked && script->cuts.empty() && script->holds.empty() && !script->drop) {
      res.set_content(script->body, content_type);
      return;
    }
    // The writer is shared, so every copy of the provider lambda that httplib keeps advances the
    // same position.
    auto writer = std::make_shared<PieceWriter>(this, script);
    if (script->chunked) {
      res.set_chunked_content_provider(
          content_type,
          [writer](std::size_t, httplib::DataSink& sink) { return writer->next(sink); });
    } else {
      // A fixed-length body announces its full size, so a drop ends the connection with fewer
      // bytes than announced.
      res.set_content_provider(script->body.size(), content_type,
                               [writer](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 return writer->next(sink);
                               });
    }
  }

  // Writes a scripted body piece by piece, one piece per call of the content provider.
  struct PieceWriter {
    State* state;
    std::shared_ptr<const ScriptedResponse> script;
    // position counts the body bytes written so far; started records whether position 0 has been
    // arrived at.
    std::size_t position = 0;
    bool started = false;

    PieceWriter(State* s, std::shared_ptr<const ScriptedResponse> r)
        : state(s), script(std::move(r)) {}

    // Waits and drops as scripted at the current position; false ends the response there.
    bool arrive() {
      const auto hold = script->holds.find(position);
      if (hold != script->holds.end() && !state->wait_at(hold->second)) return false;
      // A drop only matches an exact position; next_boundary always stops at it, so it is never
      // skipped over.
      return !(script->drop && *script->drop == position);
    }

    std::size_t next_boundary() const {
      // Returns the nearest of the body's end, the next cut, the next hold and a drop ahead.
      // Example: body 100, cuts {16, 32}, hold at 40, drop 35: from 16 the next boundary is 32,
      // and from 32 it is 35.
      std::size_t end = script->body.size();
      const auto cut = script->cuts.upper_bound(position);
      if (cut != script->cuts.end()) end = std::min(end, *cut);
      const auto hold = script->holds.upper_bound(position);
      if (hold != script->holds.end()) end = std::min(end, hold->first);
      if (script->drop && *script->drop > position) end = std::min(end, *script->drop);
      return end;
    }

    bool next(httplib::DataSink& sink) {
      if (!started) {
        started = true;
        // Arriving at position 0 on the first call lets a hold or drop at 0 act before any byte is
        // sent.
        if (!arrive()) return false;
      }
      const std::size_t size = script->body.size();
      if (position < size) {
        const std::size_t end = next_boundary();
        // A failed write, for example when the client is gone, ends the response.
        if (!sink.write(script->body.data() + position, end - position)) return false;
        position = end;
        if (!arrive()) return false;
      }
      // Only chunked bodies need done(); a fixed-length body ends after its announced size. An
      // empty chunked body reaches done() on the first call.
      if (position >= size && script->chunked) sink.done();
      return true;
    }
  };
};

FakeModelService::FakeModelService(int port) : state_(std::make_shared<State>()) {
  auto& server = state_->server;
  State* state = state_.get();
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  // Stopping waits for workers that sit on idle keep-alive connections; keep that wait short.
  server.set_keep_alive_timeout(1);

  server.Post("/_fake/release/(.+)", [state](const httplib::Request& req, httplib::Response& res) {
    // matches[1] is everything after "/_fake/release/".
    state->release(req.matches[1]);
    res.set_content("{}", "application/json");
  });
  server.Get("/_fake/requests", [state](const httplib::Request&, httplib::Response& res) {
    platform::Json list = platform::Json::array();
    {
      std::lock_guard lock(state->mutex);
      for (const auto& request : state->requests) {
        platform::Json headers = platform::Json::object();
        for (const auto& [name, value] : request.headers) headers[name] = value;
        list.push_back({{"method", request.method},
                        {"path", request.path},
                        {"headers", std::move(headers)},
                        {"body", request.body}});
      }
    }
    res.set_content(platform::to_compact(list), "application/json");
  });
  server.Post(
      std::string(kCompletionsPath), [state](const httplib::Request& req, httplib::Response& res) {
        state->record(req);
        // The tool-call check comes after recording but before serve, so a rejected request is
        // listed but uses no scripted response. Example: open ids a and b give a message ending in
        // "a, b".
        if (auto open = unanswered_tool_calls(req.body); !open.empty()) {
          std::string ids;
          for (const auto& id : open) ids += (ids.empty() ? "" : ", ") + id;
          res.status = 400;
          res.set_content(platform::to_compact(platform::Json{
                              {"error",
                               {{"message",
                                 "An assistant message with 'tool_calls' must be followed by tool "
                                 "messages responding to each 'tool_call_id'. The following "
                                 "tool_call_ids did not have response messages: " +
                                     ids},
                                {"type", "invalid_request_error"},
                                {"param", "messages"},
                                {"code", nullptr}}}}),
                          "application/json");
          return;
        }
        state->serve(res);
      });
  // Anything else is recorded too, and not found.
  const auto not_found = [state](const httplib::Request& req, httplib::Response& res) {
    state->record(req);
    res.status = 404;
    res.set_content(R"({"error":"not found"})", "application/json");
  };
  server.Get(std::string(kModelsPath),
             [state, not_found](const httplib::Request& req, httplib::Response& res) {
               std::shared_ptr<const ScriptedResponse> models;
               {
                 std::lock_guard lock(state->mutex);
                 models = state->models;
               }
               // Without a models response, GET /v1/models takes the generic 404 path, which
               // records it. Otherwise the same response is sent every time, with its holds
               // applied, and the queue is not touched.
               if (!models) return not_found(req, res);
               state->record(req);
               state->send(res, std::move(models));
             });
  // The catch-all routes are registered last, so the specific routes above match first.
  server.Post(".*", not_found);
  server.Get(".*", not_found);

  if (port == 0) {
    // bind_to_any_port picks a free port; on failure, port_ is left not above 0 and the check
    // below throws.
    port_ = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) throw std::runtime_error("the fake model service cannot listen");
  // The socket listens from here on; connections wait in its backlog until accepted.
  state_->listener = std::thread([state] {
    state->server.listen_after_bind();
    // The flag lets the constructor stop waiting when listen ends without ever running.
    state->listener_ended = true;
  });
  // httplib's stop() does nothing before the accept loop runs, so a service stopped right
  // after it started would never end: wait for the loop.
  while (!server.is_running() && !state_->listener_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // If the listener is not running at this point, it has already ended, so the join returns
  // promptly.
  if (!server.is_running()) {
    state_->listener.join();
    throw std::runtime_error("the fake model service cannot serve");
  }
}

FakeModelService::~FakeModelService() {
  {
    std::lock_guard lock(state_->mutex);
    // Setting stopping under the lock and notifying releases every pause and gate, so held workers
    // return and stop() can finish.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server.stop();
  if (state_->listener.joinable()) state_->listener.join();
}

std::string FakeModelService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void FakeModelService::enqueue(ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::make_shared<const ScriptedResponse>(std::move(response)));
}

void FakeModelService::set_default(ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::make_shared<const ScriptedResponse>(std::move(response));
}

void FakeModelService::set_models(ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->models = std::make_shared<const ScriptedResponse>(std::move(response));
}

void FakeModelService::load(const FakeModelScript& script) {
  if (script.models) set_models(*script.models);
  // load only adds to what is already queued. The default becomes when_exhausted, or else the last
  // response; with no responses and no when_exhausted, no default is set and extra requests get
  // 500.
  for (const auto& response : script.responses) enqueue(response);
  if (script.when_exhausted) {
    set_default(*script.when_exhausted);
  } else if (!script.responses.empty()) {
    set_default(script.responses.back());
  }
}

void FakeModelService::release(const std::string& gate) {
  state_->release(gate);
}

bool FakeModelService::wait_until_gate_reached(const std::string& gate,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // This is true at once for a gate reached earlier, even by an earlier response.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->reached.contains(gate); });
}

bool FakeModelService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Every recorded request counts, including 404s and models requests.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::vector<RecordedRequest> FakeModelService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// ---- scripts ----

namespace {

using platform::JsonObject;
using platform::JsonValue;

Result<std::size_t> read_position(const JsonValue& value) {
  return static_cast<std::size_t>(PAVONIX_TRY(value.u64()));
}

Result<std::optional<std::size_t>> optional_position(const JsonObject& obj, std::string_view key) {
  auto value = PAVONIX_TRY(obj.optional(key));
  if (!value) return std::nullopt;
  return PAVONIX_TRY(read_position(*value));
}

// The body of a response, from whichever form the script gives.
Result<ScriptedResponse> read_body(const JsonObject& obj, int status) {
  // The body forms are checked in this order, and the first one present wins. With none of them,
  // the body is empty text/plain.
  if (auto json = PAVONIX_TRY(obj.optional("json"))) {
    return ScriptedResponse::json(platform::to_compact(json->json()), status);
  }
  if (auto text = PAVONIX_TRY(obj.optional_string("body"))) {
    return ScriptedResponse::text(status, *text);
  }
  if (auto raw = PAVONIX_TRY(obj.optional_string("event_stream"))) {
    auto response = ScriptedResponse::event_stream(*raw);
    response.status = status;
    return response;
  }
  if (auto events = PAVONIX_TRY(obj.optional("sse"))) {
    std::vector<std::string> payloads;
    for (const auto& item : PAVONIX_TRY(events->array())) {
      // String items go in unchanged; any other item is written as compact JSON.
      payloads.push_back(item.json().is_string() ? item.json().get<std::string>()
                                                 : platform::to_compact(item.json()));
    }
    auto done = PAVONIX_TRY(obj.optional("done"));
    // A missing "done" counts as true, so "data: [DONE]" is added.
    auto response = ScriptedResponse::sse(payloads, done ? PAVONIX_TRY(done->boolean()) : true);
    response.status = status;
    return response;
  }
  return ScriptedResponse::text(status, "");
}

Result<ScriptedResponse> read_response(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct Response"));
  int status = 200;
  if (auto given = PAVONIX_TRY(obj.optional("status"))) {
    status = static_cast<int>(PAVONIX_TRY(given->u64()));
  }
  auto response = PAVONIX_TRY(read_body(obj, status));
  if (auto headers = PAVONIX_TRY(obj.optional("headers"))) {
    PAVONIX_TRY(headers->object("a map of header names to values"));
    for (const auto& [name, header_value] : headers->json().items()) {
      if (!header_value.is_string())
        return std::unexpected(platform::invalid_type(header_value, "a string"));
      // A scripted header replaces any header with the same name (in any letter case) that the
      // body form set. For example, a Content-Type given here overrides the application/json that
      // "json" set.
      std::erase_if(response.headers, [&](const auto& h) { return iequals(h.first, name); });
      response.headers.emplace_back(name, header_value.get<std::string>());
    }
  }
  // chunk_bytes is read after the body because cut_every depends on the body's size.
  if (auto every = PAVONIX_TRY(optional_position(obj, "chunk_bytes"))) response.cut_every(*every);
  if (auto positions = PAVONIX_TRY(obj.optional("split_at"))) {
    for (const auto& item : PAVONIX_TRY(positions->array())) {
      response.cut_at(PAVONIX_TRY(read_position(item)));
    }
  }
  if (auto delay = PAVONIX_TRY(optional_position(obj, "delay_ms"))) {
    const std::chrono::milliseconds pause(*delay);
    // delay_ms must come after chunk_bytes and split_at, because it pauses at the cuts already
    // made. Gates and drop are read later and get no pause. Cuts at 0 or at or beyond the body's
    // end get no pause either.
    for (std::size_t at : std::set<std::size_t>(response.cuts)) {
      if (at > 0 && at < response.body.size()) response.pause_at(at, pause);
    }
  }
  if (auto gates = PAVONIX_TRY(obj.optional("gates"))) {
    PAVONIX_TRY(gates->object("a map of gate names to positions"));
    for (const auto& [name, position] : gates->json().items()) {
      if (!position.is_number_unsigned())
        return std::unexpected(platform::invalid_type(position, "u64"));
      // A gate and a delay at the same position share one Hold.
      response.gate_at(position.get<std::size_t>(), name);
    }
  }
  if (auto drop = PAVONIX_TRY(optional_position(obj, "drop_at"))) response.drop_at(*drop);
  return response;
}

Result<FakeModelScript> read_script(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct Script"));
  FakeModelScript script;
  for (const auto& item : PAVONIX_TRY(PAVONIX_TRY(obj.required("responses")).array())) {
    script.responses.push_back(PAVONIX_TRY(read_response(item)));
  }
  if (auto models = PAVONIX_TRY(obj.optional("models"))) {
    script.models = PAVONIX_TRY(read_response(*models));
  }
  if (auto exhausted = PAVONIX_TRY(obj.optional("when_exhausted"))) {
    if (exhausted->json().is_string()) {
      // "repeat_last" leaves when_exhausted empty, and load then repeats the last response.
      if (PAVONIX_TRY(exhausted->string()) != "repeat_last") {
        return fail("when_exhausted is \"repeat_last\" or a response");
      }
    } else {
      script.when_exhausted = PAVONIX_TRY(read_response(*exhausted));
    }
  }
  return script;
}

}  // namespace

Result<FakeModelScript> parse_fake_model_script(std::string_view text) {
  return platform::read_json(text, read_script);
}

}  // namespace pavonix::test
