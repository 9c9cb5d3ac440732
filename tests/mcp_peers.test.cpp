// The hub against real MCP servers nobody here wrote, pinned in tests/mcp-peers:
// @modelcontextprotocol/server-everything over stdio and Streamable HTTP, and
// @modelcontextprotocol/server-filesystem over stdio.
#include <gtest/gtest.h>

#include <thread>

#include "mcp/hub.hpp"
#include "support/mcp_servers.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::mcp {
namespace {

using namespace std::chrono_literals;
using platform::Json;

// True when any tool in the list has exactly this name; order and extra tools do not matter, so a
// server that adds tools still passes.
bool lists(const std::vector<McpTool>& tools, const std::string& name) {
  return std::ranges::any_of(tools, [&](const McpTool& tool) { return tool.name == name; });
}

// What every transport must do with server-everything: list, call, refuse, cancel.
void exercise_everything(McpHub& hub, const std::string& server) {
  auto tools = hub.tools(server);
  ASSERT_TRUE(tools) << tools.error().message;
  // Only these three tools must be present, because the calls below use them; the server may list
  // others.
  for (const char* name : {"echo", "get-sum", "trigger-long-running-operation"}) {
    EXPECT_TRUE(lists(*tools, name)) << name;
  }

  auto echo = hub.call(server, "echo", Json{{"message", "hello"}});
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(model_text(*echo), "Echo: hello");
  auto sum = hub.call(server, "get-sum", Json{{"a", 2}, {"b", 3}});
  ASSERT_TRUE(sum) << sum.error().message;
  EXPECT_EQ(model_text(*sum), "The sum of 2 and 3 is 5.");

  // Arguments the tool's schema refuses: the server answers a tool error, which the model reads.
  auto refused = hub.call(server, "get-sum", Json{{"a", "two"}, {"b", 3}});
  // A call whose arguments the schema refuses still succeeds at the hub level. The refusal comes
  // back as a result with is_error set, so the ASSERT checks the call and the EXPECT checks the
  // flag.
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_TRUE(refused->is_error);
  EXPECT_TRUE(model_text(*refused).starts_with("Error: ")) << model_text(*refused);

  // Its long-running operation, stopped a moment after it began, ends at once as cancelled.
  std::stop_source stop;
  // The jthread asks for the stop 300 ms after it starts, while hub.call below blocks on the same
  // stop_source's token. The jthread joins when the scope ends, so its reference to stop never
  // outlives stop.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto long_one = hub.call(server, "trigger-long-running-operation",
                           Json{{"duration", 120}, {"steps", 120}}, stop.get_token());
  // Cancellation shows up as an error. The result's text is printed only if the call wrongly
  // succeeded.
  ASSERT_FALSE(long_one) << long_one->text;
  EXPECT_TRUE(is_cancelled(long_one.error())) << long_one.error().message;
  // The server goes on.
  auto after = hub.call(server, "echo", Json{{"message", "after"}});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->text, "Echo: after");

  // The status is read last, after success, refusal and cancellation, so the server must still be
  // ready after all three.
  auto status = hub.status(server);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, ServerState::ready);
  EXPECT_EQ(status->server_name, "mcp-servers/everything");
  EXPECT_EQ(status->protocol_version, "2025-11-25");
}

TEST(McpPeers, EverythingOverStdio) {
  McpHub hub;
  hub.configure(
      test::config_of({test::peer_server("everything", "mcp-server-everything", {"stdio"})}));
  exercise_everything(hub, "everything");
}

TEST(McpPeers, EverythingOverStreamableHttp) {
  // The peer is started before the hub is configured. If it never listened, the test stops here
  // rather than failing later inside the hub.
  test::EverythingOverHttp peer;
  ASSERT_TRUE(peer.ready()) << "server-everything did not listen at " << peer.url();
  McpHub hub;
  ServerConfig server;
  server.name = "everything";
  server.transport = Transport::http;
  server.url = peer.url();
  hub.configure(test::config_of({server}));
  exercise_everything(hub, "everything");
}

TEST(McpPeers, FilesystemReadsInItsFolderAndRefusesOutside) {
  test::TempDir allowed;
  test::TempDir elsewhere;
  test::write_file_bytes(allowed / "note.txt", "inside the allowed folder");
  test::write_file_bytes(elsewhere / "secret.txt", "outside");
  McpHub hub;
  // Only the allowed folder is passed as the server's argument, so a path in the other folder must
  // be refused.
  hub.configure(test::config_of(
      {test::peer_server("files", "mcp-server-filesystem", {allowed.path().string()})}));
  auto tools = hub.tools("files");
  ASSERT_TRUE(tools) << tools.error().message;
  ASSERT_TRUE(lists(*tools, "read_text_file"));

  auto inside =
      hub.call("files", "read_text_file", Json{{"path", (allowed / "note.txt").string()}});
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_FALSE(inside->is_error);
  EXPECT_EQ(inside->text, "inside the allowed folder");

  auto outside =
      hub.call("files", "read_text_file", Json{{"path", (elsewhere / "secret.txt").string()}});
  // Access outside the folder is also a tool error inside a successful result, not a failed call.
  ASSERT_TRUE(outside) << outside.error().message;
  EXPECT_TRUE(outside->is_error);
  EXPECT_NE(outside->text.find("Access denied"), std::string::npos) << outside->text;
  // Checks that the secret file's text, followed by a newline, does not appear in the refusal
  // text.
  EXPECT_EQ(outside->text.find("outside\n"), std::string::npos);
}

}  // namespace
}  // namespace pavonix::mcp
