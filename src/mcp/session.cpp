/*
 * Opens one MCP session over a Connection and serves its tool listing and its tool calls.
 * Session::open connects the listener and runs the handshake. The handshake races a
 * `server/discover` probe against `initialize` and ends in adopt_modern or adopt_legacy. Those set
 * the Protocol, pass it to the connection and start listening for change notifications. tools()
 * keeps the list under a mutex until a tools-changed notification clears it. read_call_result
 * turns a tools/call result into the text the model reads.
 */
#include "mcp/session.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <future>
#include <set>

namespace pavonix::mcp {

namespace {

std::string seconds_text(std::chrono::milliseconds span) {
  // Whole seconds print bare (30000 ms gives "30 s"); anything else prints with one decimal (1500
  // ms gives "1.5 s").
  if (span.count() % 1000 == 0) return fmt::format("{} s", span.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(span.count()) / 1000);
}

// Why an opening request failed, in words that follow "could not start: ".
Error opening_failure(const RequestFailure& failure, std::string_view method,
                      std::chrono::milliseconds limit) {
  // A cancel keeps ErrorKind::cancelled so that open() can pass it on without a stderr tail. Every
  // other kind becomes unavailable.
  switch (failure.kind) {
    case RequestFailure::Kind::cancelled:
      return Error("Cancelled by the user", ErrorKind::cancelled);
    case RequestFailure::Kind::timed_out:
      return Error(fmt::format("it did not answer `{}` within {}", method, seconds_text(limit)),
                   ErrorKind::unavailable);
    case RequestFailure::Kind::rpc:
      return Error(fmt::format("it refused `{}`: {}", method, describe(failure.rpc)),
                   ErrorKind::unavailable);
    case RequestFailure::Kind::gone:
    case RequestFailure::Kind::transport:
      break;
  }
  // Gone and transport failures already carry their own words.
  return Error(failure.text, ErrorKind::unavailable);
}

std::optional<std::string> text_of(const Json& object, const char* member) {
  auto found = object.find(member);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A content item that is not text, as a short placeholder naming its type.
std::string placeholder(const Json& item, const std::string& type) {
  // A missing mimeType drops the colon part, so an audio item without one becomes "[audio]".
  if (type == "image" || type == "audio") {
    auto mime = text_of(item, "mimeType");
    return mime ? fmt::format("[{}: {}]", type, *mime) : fmt::format("[{}]", type);
  }
  if (type == "resource_link") {
    auto uri = text_of(item, "uri");
    return uri ? fmt::format("[resource link: {}]", *uri) : "[resource link]";
  }
  if (type == "resource") {
    const Json resource = item.value("resource", Json::object());
    auto uri = resource.is_object() ? text_of(resource, "uri") : std::nullopt;
    return uri ? fmt::format("[resource: {}]", *uri) : "[resource]";
  }
  // Any other type is named as it came, and an item without a type becomes "[content]".
  return fmt::format("[{}]", type.empty() ? "content" : type);
}

}  // namespace

Session::Session(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

Session::~Session() {
  // Its reader calls back into this session until then.
  connection_->close();
}

Result<std::shared_ptr<Session>> Session::open(std::unique_ptr<Connection> connection,
                                               const OpenLimits& limits) {
  std::shared_ptr<Session> session(new Session(std::move(connection)));
  // The listener holds a raw pointer, so the connection gives the session no shared owner. The
  // destructor's close() ends these callbacks.
  session->connection_->set_listener(
      [raw = session.get()](const Incoming& message) { raw->take_notification(message); });
  if (auto opened = session->handshake(limits); !opened) {
    // A cancelled start is passed on as it is, without the stderr tail.
    if (is_cancelled(opened.error())) return std::unexpected(opened.error());
    // The process's last words often say why it would not answer.
    return fail(with_stderr_tail(opened.error().message, session->connection_->stderr_tail()),
                opened.error().kind);
  }
  return session;
}

std::string with_stderr_tail(std::string text, const std::string& tail) {
  // An empty tail leaves the text unchanged. Otherwise the tail follows a heading line of its own.
  if (!tail.empty()) text += "\nLast lines on stderr:\n" + tail;
  return text;
}

Result<void> Session::handshake(const OpenLimits& limits) {
  // The probe may take the whole start-up limit: a modern server that is slow to start (npx
  // fetching it first) still answers it. Past the probe's own limit, `initialize` goes out
  // beside it, for older servers that never answer it.
  std::stop_source probe_stop;
  // The caller's stop reaches the probe through probe_stop, so the probe can also be stopped on
  // its own once `initialize` has won.
  std::stop_callback forward(limits.stop, [&] { probe_stop.request_stop(); });
  // The std::async future blocks in its destructor until the task ends. That keeps the
  // by-reference captures of probe_stop and limits alive for the probe on every return path.
  auto pending = std::async(std::launch::async, [&] {
    return connection_->request(kDiscoverMethod, discover_params(),
                                RequestLimits{limits.deadline, probe_stop.get_token(), false, {}});
  });
  // The probe gets discover_limit to itself, but never past the overall deadline. With limits of
  // 30 s and 5 s, `initialize` goes out after 5 s if the probe is still open, and the probe runs
  // on until the 30 s deadline.
  const auto probe_deadline = std::min(limits.deadline, Clock::now() + limits.discover_limit);
  if (pending.wait_until(probe_deadline) == std::future_status::ready) {
    auto probe = pending.get();
    // A probe that was cancelled, timed out or is gone ends the start. An rpc error or a transport
    // failure may still be a legacy server's answer.
    if (!probe && probe.error().kind != RequestFailure::Kind::rpc &&
        probe.error().kind != RequestFailure::Kind::transport) {
      return std::unexpected(opening_failure(probe.error(), kDiscoverMethod, limits.limit));
    }
    // A legacy outcome falls through to `initialize` below.
    DiscoverOutcome outcome = read_discover_answer(probe);
    if (outcome.kind == DiscoverOutcome::Kind::failed) {
      return fail(outcome.text, ErrorKind::unavailable);
    }
    if (outcome.kind == DiscoverOutcome::Kind::modern) return adopt_modern(std::move(outcome));
  }
  auto answer = connection_->request(kInitializeMethod, initialize_params(),
                                     RequestLimits{limits.deadline, limits.stop, true, {}});
  if (answer) {
    // `initialize` won. The probe is stopped and waited for, so its late answer is never read and
    // the session stays legacy.
    probe_stop.request_stop();
    if (pending.valid()) pending.wait();
    return adopt_legacy(*answer);
  }
  // Refused or unanswered: the probe, if still out, may yet show a modern server.
  if (pending.valid()) {
    // Blocks until the probe ends, at the latest at the deadline or when the caller stops.
    DiscoverOutcome outcome = read_discover_answer(pending.get());
    if (outcome.kind == DiscoverOutcome::Kind::modern) return adopt_modern(std::move(outcome));
  }
  // Any other probe outcome, legacy or failed, reports the failure of `initialize` instead.
  return std::unexpected(opening_failure(answer.error(), kInitializeMethod, limits.limit));
}

Result<void> Session::adopt_modern(DiscoverOutcome outcome) {
  protocol_ = outcome.protocol;
  identity_ = std::move(outcome.identity);
  connection_->set_protocol(protocol_);
  connection_->start_listening(listen_params(protocol_, identity_));
  return {};
}

Result<void> Session::adopt_legacy(const Json& initialize_result) {
  auto negotiated = read_initialize_answer(initialize_result);
  if (!negotiated) return fail(negotiated.error().message, ErrorKind::unavailable);
  protocol_ = negotiated->first;
  identity_ = std::move(negotiated->second);
  connection_->set_protocol(protocol_);
  // The initialized notification ends the legacy handshake, after the protocol is set and before
  // listening starts. If it cannot be sent, the start fails.
  if (auto sent = connection_->notify(kInitializedNotification, Json()); !sent) {
    return fail(sent.error().message, ErrorKind::unavailable);
  }
  connection_->start_listening(listen_params(protocol_, identity_));
  return {};
}

void Session::take_notification(const Incoming& message) {
  // Runs on the connection's reader and only sets the atomic flag, which tools() clears the next
  // time it is called.
  if (message.method == kToolsChanged) {
    tools_changed_ = true;
    return;
  }
  spdlog::trace("MCP notification {}", message.method);
}

std::optional<std::size_t> Session::tool_count() const {
  // listed_ keeps the count unknown, not zero, until a listing has succeeded.
  if (!listed_) return std::nullopt;
  return tool_count_.load();
}

Result<std::vector<McpTool>> Session::tools(const RequestLimits& limits) {
  std::lock_guard lock(tools_mutex_);
  // Cleared before listing: a change announced while the pages come makes the next use list
  // again.
  if (tools_ && !tools_changed_.exchange(false)) return *tools_;
  std::vector<McpTool> tools;
  // Every cursor seen so far, so a server that loops back to an earlier page is caught.
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    // A server still sending cursors after kMaxToolPages pages makes the listing fail.
    if (page == kMaxToolPages) {
      return fail(fmt::format("it kept sending pages (more than {})", kMaxToolPages),
                  ErrorKind::unavailable);
    }
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto answer =
        connection_->request("tools/list", request_params(protocol_, std::move(params)), limits);
    if (!answer) {
      const RequestFailure& failure = answer.error();
      if (failure.kind == RequestFailure::Kind::cancelled) return fail_cancelled();
      if (failure.kind == RequestFailure::Kind::timed_out) {
        return fail("it did not answer in time", ErrorKind::unavailable);
      }
      if (failure.kind == RequestFailure::Kind::rpc) {
        return fail(describe(failure.rpc), ErrorKind::unavailable);
      }
      return fail(failure.text, ErrorKind::unavailable);
    }
    const Json& result = *answer;
    // A missing or non-array `tools` fails the whole listing, while single bad entries are only
    // skipped below.
    if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) {
      return fail("its answer to `tools/list` holds no list of tools", ErrorKind::unavailable);
    }
    for (const Json& entry : result["tools"]) {
      if (auto tool = read_tool(entry)) {
        tools.push_back(std::move(*tool));
      } else {
        spdlog::warn("An MCP server listed a tool without a name; it is left out");
      }
    }
    cursor = text_of(result, "nextCursor");
    // A missing or empty nextCursor marks the last page.
    if (!cursor || cursor->empty()) break;
    if (!cursors.insert(*cursor).second) {
      return fail("it sent the same page of tools twice", ErrorKind::unavailable);
    }
  }
  // Only a listing that finished updates the cache and the count. Any failure above returns before
  // this point.
  tool_count_ = tools.size();
  listed_ = true;
  tools_ = tools;
  return tools;
}

RequestResult Session::call_tool(std::string_view name, const Json& arguments,
                                 const RequestLimits& limits) {
  Json params = {{"name", name}, {"arguments", arguments}};
  RequestLimits with_name = limits;
  // The tool's name goes into a copy of the limits as item_name. The caller's limits stay
  // unchanged.
  with_name.item_name = std::string(name);
  return connection_->request("tools/call", request_params(protocol_, std::move(params)),
                              with_name);
}

// Returns a tool only for an object with a non-empty string name. The title comes from the top
// level, or else from `annotations.title`. The description defaults to empty.
std::optional<McpTool> read_tool(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto name = text_of(entry, "name");
  if (!name || name->empty()) return std::nullopt;
  McpTool tool;
  tool.name = std::move(*name);
  tool.title = text_of(entry, "title");
  if (!tool.title) {
    const Json annotations = entry.value("annotations", Json::object());
    if (annotations.is_object()) tool.title = text_of(annotations, "title");
  }
  tool.description = text_of(entry, "description").value_or("");
  auto schema = entry.find("inputSchema");
  // A missing or non-object inputSchema becomes an object schema with no properties, so every tool
  // offers an object schema.
  tool.input_schema = schema != entry.end() && schema->is_object()
                          ? *schema
                          : Json{{"type", "object"}, {"properties", Json::object()}};
  return tool;
}

Result<McpCallResult> read_call_result(const Json& result) {
  // An `input_required` or unknown resultType fails here, before the object check.
  PAVONIX_TRY(check_complete(result));
  if (!result.is_object()) return fail("its answer to `tools/call` is not an object");
  McpCallResult out;
  auto is_error = result.find("isError");
  // Only a JSON `true` marks the tool as failed.
  out.is_error = is_error != result.end() && *is_error == true;
  if (auto structured = result.find("structuredContent"); structured != result.end()) {
    out.structured = *structured;
  }
  std::vector<std::string> parts;
  bool has_text = false;
  // Missing content counts as an empty array, and content that is not an array is ignored.
  const Json content = result.value("content", Json::array());
  if (content.is_array()) {
    for (const Json& item : content) {
      // Items that are not objects are skipped, not shown by a placeholder.
      if (!item.is_object()) continue;
      const std::string type = text_of(item, "type").value_or("");
      if (type == "text") {
        // A text item without a string `text` adds an empty part but still counts as text.
        parts.push_back(text_of(item, "text").value_or(""));
        has_text = true;
      } else {
        parts.push_back(placeholder(item, type));
      }
    }
  }
  // Structured content goes first, and only when no item was text. For example, content
  // [{"type":"image"}] with structuredContent {"a":1} gives "{"a":1}" and "[image]" on two lines.
  if (!has_text && out.structured) {
    parts.insert(parts.begin(), platform::to_compact(*out.structured));
  }
  // The parts are joined by line feeds, with no line feed at the end.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.text += '\n';
    out.text += parts[i];
  }
  return out;
}

}  // namespace pavonix::mcp
