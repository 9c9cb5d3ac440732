/*
 * Tests of the MCP configuration reader. read_config, run through platform::read_json, turns a
 * document in the mcpServers shape into a McpConfig. Its servers keep the order written, with
 * their transport, args, env, cwd, headers, timeout, disabled flag and the source object as
 * written. Refusals are checked word for word, each naming the server and the member path.
 * Separate tests cover ${NAME} expansion through a lookup function and the naming and masking
 * rules for secrets.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "mcp/config.hpp"

namespace pavonix::mcp {
namespace {

// Runs read_config on the text the way a stored or imported configuration is read.
Result<McpConfig> read(const std::string& text) {
  return platform::read_json(text, read_config);
}

// Both entries use the shape other MCP clients write. The top-level member that the reader does
// not know must not cause a refusal.
TEST(McpConfig, ReadsBothTransportsInTheStandardShape) {
  auto config = read(R"({
    "mcpServers": {
      "files": {"command": "npx", "args": ["-y", "server"], "env": {"A": "1"}, "cwd": "~/w",
                "autoApprove": ["read"]},
      "remote": {"type": "streamableHttp", "url": "https://mcp.example/mcp",
                 "headers": {"X-Team": "blue"}, "timeout": 2.5, "disabled": true}
    },
    "otherClientsSetting": 1
  })");
  ASSERT_TRUE(config) << config.error().message;
  ASSERT_EQ(config->servers.size(), 2u);
  // Servers come back in the order written: files first, then remote.
  const ServerConfig& files = config->servers[0];
  EXPECT_EQ(files.transport, Transport::stdio);
  EXPECT_EQ(files.args, (std::vector<std::string>{"-y", "server"}));
  EXPECT_EQ(files.env, (NamedValues{{"A", "1"}}));
  EXPECT_EQ(files.cwd, "~/w");
  // No timeout was given, so the default of 60 seconds applies.
  EXPECT_EQ(files.timeout, std::chrono::seconds(60));
  // Members of other clients stay, to be stored and shown as written.
  EXPECT_EQ(files.source["autoApprove"], platform::Json::array({"read"}));
  const ServerConfig& remote = config->servers[1];
  EXPECT_EQ(remote.transport, Transport::http);
  EXPECT_EQ(remote.headers, (NamedValues{{"X-Team", "blue"}}));
  // A timeout is given in seconds and may be fractional: 2.5 becomes 2500 ms.
  EXPECT_EQ(remote.timeout, std::chrono::milliseconds(2500));
  EXPECT_TRUE(remote.disabled);
}

TEST(McpConfig, TypeIsReadInEverySpellingOrInferred) {
  // Every accepted spelling of the HTTP transport maps to Transport::http.
  for (const auto& type : {"http", "streamable-http", "streamableHttp", "streamable"}) {
    auto config =
        read(fmt::format(R"({{"mcpServers":{{"s":{{"type":"{}","url":"http://h/m"}}}}}})", type));
    ASSERT_TRUE(config) << type << ": " << config.error().message;
    EXPECT_EQ(config->servers[0].transport, Transport::http) << type;
  }
  // With no type, an entry with a url becomes an http server and one with a command becomes a
  // stdio server.
  auto inferred = read(R"({"mcpServers":{"a":{"url":"http://h/m"},"b":{"command":"x"}}})");
  ASSERT_TRUE(inferred);
  EXPECT_EQ(inferred->servers[0].transport, Transport::http);
  EXPECT_EQ(inferred->servers[1].transport, Transport::stdio);
}

TEST(McpConfig, RefusalsNameTheServerAndTheMember) {
  // Each message names the server and, where one applies, the member path before the colon, for
  // example `args[1]` or `env.PORT`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "invalid type: sequence, expected an object such as {\"mcpServers\": {...}}"},
      {R"({"servers":{}})", "missing field `mcpServers`"},
      {R"({"mcpServers":[]})",
       "`mcpServers`: invalid type: sequence, expected an object of "
       "servers by name"},
      // A name given twice is one of them lost.
      {R"({"mcpServers":{"a":{"command":"x"},"a":{"command":"y"}}})",
       "`mcpServers`: duplicate field `a`"},
      {R"({"mcpServers":{"my server":{"command":"x"}}})",
       "MCP server `my server`: a name is 1 to 64 letters, digits, `_`, `-` or `.`"},
      {R"({"mcpServers":{"s":"npx"}})",
       "MCP server `s`: invalid type: string \"npx\", expected an object"},
      {R"({"mcpServers":{"s":{}}})", "MCP server `s`: missing field `command` or `url`"},
      {R"({"mcpServers":{"s":{"command":"x","url":"http://h"}}})",
       "MCP server `s`: give either `command` (a program to start) or `url` (a server to reach), "
       "not both"},
      {R"({"mcpServers":{"s":{"type":"sse","url":"http://h/sse"}}})",
       "MCP server `s`, `type`: \"sse\" is the old HTTP+SSE transport, which Pavonix does not "
       "support: use the server's Streamable HTTP address with \"type\": \"http\""},
      {R"({"mcpServers":{"s":{"type":"ws","url":"ws://h"}}})",
       "MCP server `s`, `type`: unknown transport \"ws\": use \"stdio\" or \"http\" (also written "
       "\"streamable-http\", \"streamableHttp\" or \"streamable\")"},
      {R"({"mcpServers":{"s":{"type":"http","command":"x"}}})",
       "MCP server `s`, `command`: an HTTP server has no `command`"},
      {R"({"mcpServers":{"s":{"command":"x","headers":{}}}})",
       "MCP server `s`, `headers`: a stdio server has no `headers`"},
      {R"({"mcpServers":{"s":{"command":" "}}})", "MCP server `s`, `command`: must not be empty"},
      {R"({"mcpServers":{"s":{"command":"x","args":["a",5]}}})",
       "MCP server `s`, `args[1]`: invalid type: integer `5`, expected a string"},
      {R"({"mcpServers":{"s":{"command":"x","env":{"PORT":8080}}}})",
       "MCP server `s`, `env.PORT`: invalid type: integer `8080`, expected a string"},
      {R"({"mcpServers":{"s":{"command":"x","env":{"A=B":"c"}}}})",
       "MCP server `s`, `env.A=B`: a variable's name must not be empty nor hold `=`"},
      {R"({"mcpServers":{"s":{"command":"x","cwd":"work"}}})",
       "MCP server `s`, `cwd`: must be an absolute path (or one that starts with `~/`)"},
      {R"({"mcpServers":{"s":{"url":"ftp://h/x"}}})",
       "MCP server `s`, `url`: must be an http or https URL"},
      {R"({"mcpServers":{"s":{"url":"http://h","headers":{"Bad Name":"v"}}}})",
       "MCP server `s`, `headers.Bad Name`: is not a valid header name (letters, digits and "
       "!#$%&'*+-.^_`|~ only)"},
      // A line break in a value would smuggle in headers of its own.
      {R"({"mcpServers":{"s":{"url":"http://h","headers":{"X":"a\r\nB: c"}}}})",
       "MCP server `s`, `headers.X`: must not hold control characters such as line breaks"},
      {R"({"mcpServers":{"s":{"command":"x","timeout":0}}})",
       "MCP server `s`, `timeout`: must be more than 0 and at most 86400 seconds"},
      {R"({"mcpServers":{"s":{"command":"x","timeout":"60"}}})",
       "MCP server `s`, `timeout`: invalid type: string \"60\", expected a number of seconds"},
      {R"({"mcpServers":{"s":{"command":"x","disabled":"yes"}}})",
       "MCP server `s`, `disabled`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [text, expected] : cases) {
    auto config = read(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error().message, expected) << text;
    // The kind is checked as well, so callers can tell a configuration error from other failures.
    EXPECT_EQ(config.error().kind, ErrorKind::invalid_argument) << text;
  }
}

TEST(McpConfig, VariablesAreExpandedFromTheEnvironment) {
  const std::map<std::string, std::string> environment = {{"TOKEN", "t0k"}, {"EMPTY", ""}};
  // Answers from a fixed map. nullopt means unset, unlike EMPTY, which is set to the empty string.
  const VariableLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto found = environment.find(name);
    return found == environment.end() ? std::nullopt : std::optional(found->second);
  };
  // ${EMPTY:-fallback} gives the fallback because :- applies to an empty value as well as an unset
  // one, while a plain ${EMPTY} expands to nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bearer ${TOKEN}", "Bearer t0k"},
      {"${TOKEN}${TOKEN}", "t0kt0k"},
      {"${MISSING:-fallback}", "fallback"},
      {"${EMPTY:-fallback}", "fallback"},  // as the shell reads it
      {"${EMPTY}", ""},
      // Not references: kept as written.
      {"$TOKEN and ${} and ${1X} and ${TOKEN", "$TOKEN and ${} and ${1X} and ${TOKEN"},
  };
  for (const auto& [value, expected] : cases) {
    auto expanded = expand_variables(value, lookup);
    ASSERT_TRUE(expanded) << value;
    EXPECT_EQ(*expanded, expected) << value;
  }
  // An unset reference with no default is an error that names the variable, not an empty
  // expansion.
  auto missing = expand_variables("x ${MISSING}", lookup);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "${MISSING} is not set in Pavonix's environment");
}

TEST(McpConfig, SecretsAreKnownByNameAndMaskedToTheirLastFourCharacters) {
  // Both spellings of Authorization are accepted, so the match on names ignores case.
  for (const auto& name : {"Authorization", "authorization", "X-Api-Key", "GITHUB_TOKEN",
                           "client_secret", "DB_PASSWORD", "Proxy-Authorization"}) {
    EXPECT_TRUE(is_secret_name(name)) << name;
  }
  for (const auto& name : {"X-Team", "PORT", "Accept", "HOME"}) {
    EXPECT_FALSE(is_secret_name(name)) << name;
  }
  // Only the last four characters follow the mask: "Bearer sk-1234abcd" shows "abcd".
  EXPECT_EQ(mask_secret("Bearer sk-1234abcd"), "\u2022\u2022\u2022\u2022abcd");
  EXPECT_EQ(mask_secret("short"), "\u2022\u2022\u2022\u2022");  // too short to show any of it
  // The count is in characters, not bytes: the four accented letters at the end are kept whole,
  // though each takes two bytes in UTF-8.
  EXPECT_EQ(mask_secret("ключ-секрет-éèêë"), "\u2022\u2022\u2022\u2022éèêë");
  EXPECT_TRUE(is_masked(mask_secret("Bearer sk-1234abcd")));
  // Even the mask of an empty value is recognised as masked, since it is the prefix alone.
  EXPECT_TRUE(is_masked(mask_secret("")));
  EXPECT_FALSE(is_masked("Bearer sk-1234abcd"));
  // The mask prefix followed by other text is not a mask, so such a value would not stand for a
  // stored secret.
  EXPECT_FALSE(is_masked("\u2022\u2022\u2022\u2022 but typed"));
}

}  // namespace
}  // namespace pavonix::mcp
