// The MCP commands through the command table, on a started core: the configuration stored with
// its secrets in the credential store, status, restart and tools.
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "startup.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_servers.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

// Prefix of every masked value. A mask keeps only the last four characters after it, so kMask +
// "7d41" stands for the token that ends in 7d41.
const std::string kMask = "\u2022\u2022\u2022\u2022";

// The database and any journal beside it, as bytes.
std::string database_bytes(const std::filesystem::path& dir) {
  std::string bytes;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Matching by name prefix takes in the database file and any file beside it whose name extends
    // that name, so a secret written only there is found too.
    if (entry.path().filename().string().starts_with("pavonix.db")) {
      bytes += read_file_bytes(entry.path());
    }
  }
  return bytes;
}

Json scripted_entry(const std::vector<std::string>& options = {}) {
  // A stdio entry that runs the scripted server under node. The options follow the script path as
  // its own command-line flags.
  std::vector<std::string> args = {PAVONIX_MCP_SCRIPTED_SERVER};
  args.insert(args.end(), options.begin(), options.end());
  return Json{{"command", "node"}, {"args", args}};
}

// Runs a command that is expected to succeed. On failure it records a test failure and returns a
// null Json, so later comparisons fail instead of reading from an error.
Json answer(AppFixture& app, const std::string& command, const Json& args) {
  auto result = app.invoke(command, args.dump());
  EXPECT_TRUE(result) << command << ": " << (result ? "" : result.error().message);
  return result ? Json::parse(result->dump()) : Json();
}

// Gives the error message, or the word "accepted", so that a refusal can be compared as text.
std::string refusal(AppFixture& app, const std::string& command, const Json& args) {
  auto result = app.invoke(command, args.dump());
  return result ? "accepted" : result.error().message;
}

TEST(McpCommands, SecretsGoToTheCredentialStoreAndComeBackMasked) {
  FakeModelService service;
  AppFixture app(service);
  const std::string token = "Bearer sk-mcp-0f3c9a2e7d41";
  const std::string api_key = "mcp-env-key-5be2c19a";
  LogCapture log;
  // The trace line proves that the capture takes in trace-level output, so the checks at the end
  // that secrets are absent cannot pass on an empty log.
  spdlog::trace("capture check");
  const Json config = {
      {"mcpServers",
       {{"remote",
         {{"type", "http"},
          {"url", "http://127.0.0.1:9/mcp"},
          {"headers", {{"Authorization", token}, {"X-Team", "blue"}}}}},
        {"local", {{"command", "node"}, {"env", {{"API_KEY", api_key}, {"MODE", "test"}}}}}}}};
  // The set command answers with the configuration as it will be shown: secret values masked to
  // their last four characters, and the others as given.
  const Json shown = answer(app, "mcp_servers_set", {{"config", config}});
  const Json& remote = shown["mcpServers"]["remote"];
  EXPECT_EQ(remote["headers"]["Authorization"], kMask + "7d41");
  EXPECT_EQ(remote["headers"]["X-Team"], "blue");
  EXPECT_EQ(shown["mcpServers"]["local"]["env"]["API_KEY"], kMask + "c19a");
  EXPECT_EQ(answer(app, "mcp_servers_get", Json::object()), shown);

  // Never in the database, nor in the log; in the credential store under named entries.
  EXPECT_EQ(database_bytes(app.data_dir()).find(token), std::string::npos);
  EXPECT_EQ(database_bytes(app.data_dir()).find(api_key), std::string::npos);
  // X-Team is not a secret name, so it is stored in the database. This also shows that
  // database_bytes really read the stored data.
  EXPECT_NE(database_bytes(app.data_dir()).find("X-Team"), std::string::npos);
  // A second file credential store on the same data directory reads what the command wrote, under
  // keys of the form mcp/<server>/<headers or env>/<name>.
  auto credentials = platform::make_file_credential_store(app.data_dir());
  EXPECT_EQ(credentials->get("mcp/remote/headers/Authorization").value(), token);
  EXPECT_EQ(credentials->get("mcp/local/env/API_KEY").value(), api_key);

  // The masked values sent back leave the secrets as they are.
  Json again = shown;
  again["mcpServers"]["remote"]["headers"]["X-Team"] = "green";
  // The masked form is sent back with an unrelated change. A mask equal to the stored one's keeps
  // the stored secret as it is.
  answer(app, "mcp_servers_set", {{"config", again}});
  EXPECT_EQ(credentials->get("mcp/remote/headers/Authorization").value(), token);
  // A mask that is not the stored one's is refused.
  again["mcpServers"]["remote"]["headers"]["Authorization"] = kMask + "zzzz";
  EXPECT_EQ(refusal(app, "mcp_servers_set", {{"config", again}}),
            "MCP server `remote`, `headers.Authorization`: a masked value stands for the stored "
            "secret, and it does not match the one stored; type the whole value");

  // A server that goes takes its secrets with it.
  answer(app, "mcp_servers_set", {{"config", {{"mcpServers", {{"remote", remote}}}}}});
  EXPECT_EQ(credentials->get("mcp/local/env/API_KEY").value(), std::nullopt);
  EXPECT_NE(log.text().find("capture check"), std::string::npos);
  // substr(7) drops the seven characters of "Bearer ", so this looks for the secret part of the
  // token anywhere in the log.
  EXPECT_EQ(log.text().find(token.substr(7)), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(api_key), std::string::npos) << log.text();
}

// Each refusal is the configuration reader's message, prefixed by the command layer where needed.
// The empty result of the get that follows shows that no refused call stored anything.
TEST(McpCommands, RefusalsAreTheConfigurationsOwnAndNothingIsStored) {
  FakeModelService service;
  AppFixture app(service);
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"config", {{"mcpServers", {{"s", {{"type", "sse"}, {"url", "http://h/sse"}}}}}}}},
       "MCP server `s`, `type`: \"sse\" is the old HTTP+SSE transport, which Pavonix does not "
       "support: use the server's Streamable HTTP address with \"type\": \"http\""},
      // A file's text, as imported, is read the same way.
      {Json{{"config", R"({"mcpServers":{"s":{"command":"x","args":"-y"}}})"}},
       "MCP server `s`, `args`: invalid type: string \"-y\", expected a sequence"},
      {Json{{"config", "{not json"}}, "The MCP configuration is not valid JSON: "},
      {Json::object(),
       "invalid args `config` for command `mcp_servers_set`: command "
       "mcp_servers_set missing required key config"},
  };
  // starts_with is used because the invalid JSON case carries the parser's own detail after its
  // colon.
  for (const auto& [args, expected] : cases) {
    EXPECT_TRUE(refusal(app, "mcp_servers_set", args).starts_with(expected)) << args.dump();
  }
  EXPECT_EQ(answer(app, "mcp_servers_get", Json::object()), (Json{{"mcpServers", Json::object()}}));
  // A dry run checks and stores nothing.
  const Json config = {{"mcpServers", {{"s", scripted_entry()}}}};
  // With dryRun the configuration is checked and echoed back. The status list that follows is
  // empty, so nothing was stored or started.
  EXPECT_EQ(answer(app, "mcp_servers_set", {{"config", config}, {"dryRun", true}}), config);
  EXPECT_EQ(answer(app, "mcp_server_status", Json::object()), Json::array());
}

TEST(McpCommands, ServersStartOnFirstUseAndAnswerStatusRestartAndTools) {
  FakeModelService service;
  AppFixture app(service);
  TempDir dir;
  Json servers = Json::object();
  // Ten servers stored: a fresh start starts none of them.
  for (int i = 0; i < 10; ++i) {
    // Each server records its input into a file of its own under dir. An empty dir later proves
    // that start-up launched none of them.
    servers["s" + std::to_string(i)] =
        scripted_entry({"--record", (dir / ("s" + std::to_string(i))).string()});
  }
  // A command that is not on PATH, used to see how a failed start is reported by the tools and
  // restart commands.
  servers["broken"] = {{"command", "pavonix-no-such-mcp-server"}};
  answer(app, "mcp_servers_set", {{"config", {{"mcpServers", servers}}}});
  // A second start-up on the same data directory reads the stored configuration as a new process
  // would. Commands then go through commands::invoke directly.
  auto restarted = start_up(app.data_dir().string());
  ASSERT_TRUE(restarted) << restarted.error().message;
  AppState& state = **restarted;
  RecordingChannels channels;
  const auto run = [&](const std::string& command, const Json& args) {
    auto result = commands::invoke(state, command, args.dump(), channels);
    // A refused command becomes its message as a JSON string, so the errors below compare as plain
    // strings.
    return result ? Json::parse(result->dump()) : Json(result.error().message);
  };
  const Json status = run("mcp_server_status", Json::object());
  // Ten scripted servers plus `broken` make 11 entries, each one stopped.
  ASSERT_EQ(status.size(), 11u);
  for (const Json& server : status) EXPECT_EQ(server["state"], "stopped") << server;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Asking for the tools of s3 starts s3 on this first use.
  const Json tools = run("mcp_tools", {{"name", "s3"}});
  ASSERT_TRUE(tools.is_array()) << tools;
  EXPECT_EQ(tools[0], (Json{{"name", "echo"},
                            {"title", "Echo"},
                            {"description", "Says the text back"},
                            {"inputSchema",
                             {{"type", "object"},
                              {"properties", {{"text", {{"type", "string"}}}}},
                              {"required", {"text"}}}}}));
  // [4] is s3 when the entries are in name order: broken, s0, s1 and s2 come before it.
  const Json s3 = run("mcp_server_status", Json::object())[4];
  EXPECT_EQ(s3, (Json{{"name", "s3"},
                      {"transport", "stdio"},
                      {"state", "ready"},
                      {"protocolVersion", "2025-11-25"},
                      {"serverName", "scripted"},
                      {"serverVersion", "1.0.0"},
                      {"toolCount", 10},
                      {"lastError", nullptr}}));
  // Restarting a working server answers with its new status, which is ready again.
  EXPECT_EQ(run("mcp_server_restart", {{"name", "s3"}})["state"], "ready");

  // A failed start comes back as the command's error from mcp_tools. mcp_server_restart instead
  // reports it as a failed status with lastError set.
  EXPECT_EQ(run("mcp_tools", {{"name", "broken"}}),
            "MCP server broken could not start: `pavonix-no-such-mcp-server` was not found on PATH "
            "(the folders of your login shell's PATH and of Pavonix's own)");
  const Json broken = run("mcp_server_restart", {{"name", "broken"}});
  EXPECT_EQ(broken["state"], "failed");
  EXPECT_TRUE(broken["lastError"].get<std::string>().starts_with("MCP server broken could not"));
  EXPECT_EQ(run("mcp_tools", {{"name", "nobody"}}), "No MCP server is named `nobody`");
}

TEST(McpCommands, AStdioServersSecretNeverReachesTheLogEvenWhenItPrintsIt) {
  FakeModelService service;
  AppFixture app(service);
  const std::string secret = "printed-secret-7c1d44e0";
  LogCapture log;
  // With --stderr-env the scripted server prints the value of SERVICE_TOKEN on its stderr, which
  // the hub copies into the log.
  const Json config = {
      {"mcpServers", {{"leaky", scripted_entry({"--stderr-env", "SERVICE_TOKEN"})}}}};
  Json with_env = config;
  // The real value is given only in this set call. The stored configuration holds the mask, and
  // the server's start takes the value from the credential store.
  with_env["mcpServers"]["leaky"]["env"] = {{"SERVICE_TOKEN", secret}};
  answer(app, "mcp_servers_set", {{"config", with_env}});
  // The server reads its secret from the credential store when it starts.
  const Json tools = answer(app, "mcp_tools", {{"name", "leaky"}});
  ASSERT_TRUE(tools.is_array());
  // The server's stderr line reaches the log with the mask in place of the value.
  EXPECT_NE(log.text().find("MCP server leaky stderr: " + kMask), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
}

}  // namespace
}  // namespace pavonix::test
