/*
 * Holds the rules in which the legacy and modern MCP eras differ. It gives the params of the
 * discovery probe and of `initialize`, and reads their answers into a Protocol and a
 * ServerIdentity. read_discover_answer decides whether a start goes modern, fails, or falls back
 * to `initialize`. Once a Protocol is settled, request_params, http_headers and listen_params
 * shape every later message from it, and check_complete screens results. These functions keep no
 * state of their own: each works only on its arguments and the constants.
 */
#include "mcp/protocol_era.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base64.hpp"
#include "platform/curl_support.hpp"

namespace pavonix::mcp {

namespace {

constexpr std::string_view kClientName = "Pavonix";
constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
// Errors only a modern server answers: a header mismatch, a missing client capability, an
// unsupported protocol version.
constexpr std::array<std::int64_t, 3> kModernErrors = {-32020, -32021, -32022};
// One of kModernErrors. Its `data` may list the versions the server does speak.
constexpr std::int64_t kUnsupportedVersion = -32022;

Json client_info() {
  return Json{{"name", kClientName}, {"version", PAVONIX_VERSION}};
}

// The three fields every modern request carries in `_meta`: the version, an empty capabilities
// object (Pavonix offers a server nothing), and the client info.
Json modern_meta() {
  return Json{{std::string(kMetaVersion), kModernVersion},
              {std::string(kMetaCapabilities), Json::object()},
              {std::string(kMetaClientInfo), client_info()}};
}

// Gives nullopt for a non-object, a missing member or a non-string member, so identity fields from
// malformed info stay empty.
std::optional<std::string> text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

ServerIdentity identity_from(const Json& info, const Json& capabilities) {
  ServerIdentity identity;
  identity.name = text_member(info, "name");
  identity.version = text_member(info, "version");
  // Capabilities that are not an object leave the default empty object, so later value() lookups
  // on them do not throw.
  if (capabilities.is_object()) identity.capabilities = capabilities;
  return identity;
}

// Non-string items are dropped silently, so [1, "x"] gives just "x".
std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  // An empty list prints as "none", so the message reads "it speaks MCP versions none, ...".
  return items.empty() ? std::string("none") : fmt::format("{}", fmt::join(items, ", "));
}

// A header value as modern servers read it: visible ASCII and inner spaces as they are, anything
// else (and what looks like the encoded form itself) as "=?base64?...?=".
std::string header_safe(std::string_view value) {
  const bool plain = !value.empty() && value.front() != ' ' && value.back() != ' ' &&
                     std::ranges::all_of(value, [](char c) { return c >= 0x20 && c <= 0x7E; }) &&
                     !(value.starts_with("=?base64?") && value.ends_with("?="));
  if (plain) return std::string(value);
  return "=?base64?" + platform::base64_encode(value) + "?=";
}

}  // namespace

Json discover_params() {
  return Json{{"_meta", modern_meta()}};
}

Json initialize_params() {
  return Json{{"protocolVersion", kLegacyVersion},
              {"capabilities", Json::object()},
              {"clientInfo", client_info()}};
}

DiscoverOutcome read_discover_answer(const RequestResult& answer) {
  DiscoverOutcome outcome;
  if (answer) {
    const Json& result = *answer;
    // A successful answer without `supportedVersions` leaves the kind at its default, legacy, and
    // `initialize` is tried next.
    if (!result.is_object() || !result.contains("supportedVersions")) return outcome;  // legacy
    const auto versions = texts(result["supportedVersions"]);
    // A modern answer that does not list kModernVersion fails outright instead of falling back,
    // and the text names what the server listed.
    if (std::ranges::find(versions, kModernVersion) == versions.end()) {
      outcome.kind = DiscoverOutcome::Kind::failed;
      outcome.text =
          fmt::format("it speaks MCP versions {}, and Pavonix speaks {} and {}", joined(versions),
                      kModernVersion, fmt::join(kLegacyVersions, ", "));
      return outcome;
    }
    outcome.kind = DiscoverOutcome::Kind::modern;
    outcome.protocol = Protocol{Era::modern, std::string(kModernVersion)};
    // The identity is looked for first in `_meta` under the serverInfo key, and only when that is
    // absent in a top-level `serverInfo`.
    const Json meta = result.value("_meta", Json::object());
    const Json info = meta.is_object() ? meta.value(std::string(kMetaServerInfo), Json()) : Json();
    outcome.identity = identity_from(info.is_null() ? result.value("serverInfo", Json()) : info,
                                     result.value("capabilities", Json::object()));
    return outcome;
  }
  const RequestFailure& failure = answer.error();
  if (failure.kind == RequestFailure::Kind::transport) {
    // Older Streamable HTTP servers refuse a request outside their session with one of these.
    if (failure.http_status == 400 || failure.http_status == 404 || failure.http_status == 405) {
      return outcome;
    }
    outcome.kind = DiscoverOutcome::Kind::failed;
    outcome.text = failure.text;
    return outcome;
  }
  // Timeouts, cancellations, a server that is gone, and rpc errors outside kModernErrors (such as
  // -32601, method not found) all leave the kind legacy.
  if (failure.kind != RequestFailure::Kind::rpc ||
      std::ranges::find(kModernErrors, failure.rpc.code) == kModernErrors.end()) {
    return outcome;  // legacy: no answer in time, or an error only an older server gives
  }
  // A modern server: do not fall back to `initialize`.
  outcome.kind = DiscoverOutcome::Kind::failed;
  if (failure.rpc.code == kUnsupportedVersion) {
    // `data.supported` lists the server's versions. When it is missing or `data` is not an object,
    // the text says "none".
    const Json supported =
        failure.rpc.data.is_object() ? failure.rpc.data.value("supported", Json()) : Json();
    outcome.text =
        fmt::format("it speaks MCP versions {}, and Pavonix speaks {} and {}",
                    joined(texts(supported)), kModernVersion, fmt::join(kLegacyVersions, ", "));
  } else {
    outcome.text = fmt::format("it refused the discovery request: {}", describe(failure.rpc));
  }
  return outcome;
}

Result<std::pair<Protocol, ServerIdentity>> read_initialize_answer(const Json& result) {
  if (!result.is_object()) return fail("its answer to `initialize` is not an object");
  auto version = text_member(result, "protocolVersion");
  if (!version) return fail("its answer to `initialize` names no protocol version");
  // Only the three legacy versions are accepted, so a server that answers `initialize` with
  // kModernVersion fails as well.
  if (std::ranges::find(kLegacyVersions, *version) == kLegacyVersions.end()) {
    return fail(fmt::format("it answered MCP version {}, and Pavonix speaks {} and {}", *version,
                            kModernVersion, fmt::join(kLegacyVersions, ", ")));
  }
  return std::pair{Protocol{Era::legacy, *version},
                   identity_from(result.value("serverInfo", Json()),
                                 result.value("capabilities", Json::object()))};
}

// Legacy params pass unchanged, and a null stays null so request_text leaves it out. Modern params
// that are not an object, null included, are replaced by an empty object. A caller's own `_meta`
// keeps its other keys, while the three modern fields overwrite theirs.
Json request_params(const Protocol& protocol, Json params) {
  if (protocol.era == Era::legacy) return params;
  if (!params.is_object()) params = Json::object();
  Json& meta = params["_meta"];
  if (!meta.is_object()) meta = Json::object();
  const Json fields = modern_meta();
  for (const auto& [key, value] : fields.items()) meta[key] = value;
  return params;
}

std::vector<std::string> http_headers(const std::optional<Protocol>& protocol,
                                      std::string_view method, std::string_view name) {
  std::vector<std::string> headers;
  // The probe is a modern request, with modern headers, before anything is settled.
  if (!protocol && method == kDiscoverMethod) {
    // The recursive call has a protocol, so it goes past this branch and returns modern headers.
    return http_headers(Protocol{Era::modern, std::string(kModernVersion)}, method, name);
  }
  // With no protocol yet, any method but the probe (that is, `initialize`) goes out with no MCP
  // headers at all.
  if (!protocol) return headers;
  headers.push_back("MCP-Protocol-Version: " + protocol->version);
  if (protocol->era == Era::modern) {
    headers.push_back("Mcp-Method: " + std::string(method));
    // Mcp-Name is added only when a name is given, which for tools/call is the tool's name.
    if (!name.empty()) headers.push_back("Mcp-Name: " + header_safe(name));
  }
  return headers;
}

bool http_cancels_by_notification(Era era) {
  return era == Era::legacy;
}

bool has_http_sessions(Era era) {
  return era == Era::legacy;
}

Result<void> check_complete(const Json& result) {
  if (!result.is_object()) return {};
  auto type = text_member(result, "resultType");
  // Non-objects and results without a string `resultType` count as complete, and that covers every
  // legacy result.
  if (!type || *type == "complete") return {};
  if (*type == "input_required") {
    return fail(
        "it asked for input (a question for the user, a model's answer or the folders in use) "
        "that Pavonix does not give MCP servers");
  }
  return fail(fmt::format("it answered a result of the unknown type \"{}\"", *type));
}

std::optional<Json> listen_params(const Protocol& protocol, const ServerIdentity& identity) {
  if (protocol.era == Era::legacy) return std::nullopt;
  // identity_from stores only an object here, so value() does not throw.
  const Json& tools = identity.capabilities.value("tools", Json());
  // Only a JSON `true` counts: a string or the number 1 in `listChanged` does not ask for
  // notifications.
  if (!tools.is_object() || tools.value("listChanged", Json()) != true) return std::nullopt;
  return request_params(protocol, Json{{"notifications", {{"toolsListChanged", true}}}});
}

}  // namespace pavonix::mcp
