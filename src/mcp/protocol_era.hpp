// Where the two eras of MCP differ, in one place.
//
// Legacy (2025-11-25, and servers that answer 2025-06-18 or 2025-03-26): an `initialize`
// request opens a session (`protocolVersion`, `capabilities`, `clientInfo` in its params; the
// server's identity in its result), `notifications/initialized` follows; over HTTP the server
// may hand out an `Mcp-Session-Id` that every later request carries, offers a GET stream for its
// own messages, and a cancelled request is told with `notifications/cancelled`.
//
// Modern (2026-07-28): no handshake. Every request carries the protocol version, the client's
// capabilities and identity in `params._meta`, and over HTTP also in the `MCP-Protocol-Version`,
// `Mcp-Method` and `Mcp-Name` headers; results carry `resultType` and the server's identity in
// their `_meta`; `server/discover` tells versions, capabilities and identity. There are no
// sessions; change notifications come on a `subscriptions/listen` request's stream; over HTTP,
// closing a request's stream cancels it.
//
// Pavonix probes with `server/discover` first and falls back to `initialize` on any answer that
// is not a modern one, or when the probe goes unanswered for a while.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.hpp"
#include "platform/result.hpp"

namespace pavonix::mcp {

enum class Era { legacy, modern };

inline constexpr std::string_view kModernVersion = "2026-07-28";
inline constexpr std::string_view kLegacyVersion = "2025-11-25";
// The versions an `initialize` answer may name.
inline constexpr std::array<std::string_view, 3> kLegacyVersions = {"2025-11-25", "2025-06-18",
                                                                    "2025-03-26"};

struct Protocol {
  Era era = Era::legacy;
  std::string version{kLegacyVersion};
};

// What a server told about itself.
struct ServerIdentity {
  std::optional<std::string> name;
  std::optional<std::string> version;
  Json capabilities = Json::object();
};

// ---- opening ----

inline constexpr std::string_view kDiscoverMethod = "server/discover";
inline constexpr std::string_view kInitializeMethod = "initialize";
inline constexpr std::string_view kInitializedNotification = "notifications/initialized";

// The probe's params (modern `_meta` only).
Json discover_params();
// `initialize`'s params: our version, no capabilities, clientInfo {name "Pavonix", version}.
Json initialize_params();

// What the probe's answer says about the server.
struct DiscoverOutcome {
  enum class Kind {
    modern,  // a modern server that speaks our version: `protocol`, `identity` hold what it said
    failed,  // a modern server that speaks none of our versions, or no server at all: `text`
             // says why
    legacy,  // anything else: try `initialize`
  };
  Kind kind = Kind::legacy;
  Protocol protocol;
  ServerIdentity identity;
  std::string text;
};
DiscoverOutcome read_discover_answer(const RequestResult& answer);

// The protocol and identity an `initialize` result gives; fails for a version Pavonix does not
// speak.
Result<std::pair<Protocol, ServerIdentity>> read_initialize_answer(const Json& result);

// ---- every request ----

// `params` as sent under `protocol`: modern requests get the `_meta` fields.
Json request_params(const Protocol& protocol, Json params);

// The headers of an HTTP POST carrying `method` (and, for tools/call, the tool's `name`):
// `MCP-Protocol-Version` once the version is known (and for the probe), and modern's
// `Mcp-Method` and `Mcp-Name`.
std::vector<std::string> http_headers(const std::optional<Protocol>& protocol,
                                      std::string_view method, std::string_view name);

// Whether an HTTP request that is stopped must also be cancelled with a notification (legacy),
// rather than by closing its stream alone (modern).
bool http_cancels_by_notification(Era era);
// Whether the server's HTTP session id and GET stream exist in this era.
bool has_http_sessions(Era era);

// A result that is not complete (modern's `resultType: "input_required"`, which asks the client
// for input it cannot give) fails with words saying so; legacy results have no `resultType`.
Result<void> check_complete(const Json& result);

// ---- change notifications ----

inline constexpr std::string_view kToolsChanged = "notifications/tools/list_changed";
inline constexpr std::string_view kListenMethod = "subscriptions/listen";

// A modern server that announces tool list changes is asked for them with this request's
// params (nullopt: nothing to ask, legacy servers send them unasked).
std::optional<Json> listen_params(const Protocol& protocol, const ServerIdentity& identity);

}  // namespace pavonix::mcp
