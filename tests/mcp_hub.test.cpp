// The hub against the scripted server (tests/support/mcp_scripted_server.mjs): real processes
// that misbehave on demand.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "mcp/hub.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_servers.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::mcp {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using test::scripted_server;

// Short limits, so that the tests of a hang or a silent probe do not wait long.
HubOptions quick_options() {
  // start_limit bounds the wait for an answer to `initialize`, and discover_limit bounds the wait
  // for the probe before the legacy handshake. The hang and silent-probe tests rely on these short
  // values.
  HubOptions options;
  options.start_limit = 5s;
  options.discover_limit = 500ms;
  options.exit_grace = 500ms;
  return options;
}

// Turns a call into one string: the model text on success, or "failed: " and the error message, so
// that each test compares a single value.
std::string call_text(McpHub& hub, const std::string& server, const std::string& tool,
                      const Json& arguments = Json::object()) {
  auto result = hub.call(server, tool, arguments);
  if (!result) return "failed: " + result.error().message;
  return model_text(*result);
}

TEST(McpHub, OpensALegacyServerListsEveryPageAndJoinsResults) {
  McpHub hub(quick_options());
  hub.configure(test::config_of({scripted_server("s", {"--ping"})}));
  EXPECT_EQ(hub.status("s")->state, ServerState::stopped);  // nothing starts before its use

  // This first use starts the server, completes the handshake and lists its tools.
  auto tools = hub.tools("s");
  ASSERT_TRUE(tools) << tools.error().message;
  std::vector<std::string> names;
  for (const auto& tool : *tools) names.push_back(tool.name);
  // Two a page: every page was asked for.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "slow", "crash", "change", "structured",
                                             "mixed", "fails", "meta", "pid", "env"}));
  EXPECT_EQ(tools->front().title, "Echo");
  EXPECT_EQ(tools->front().input_schema["required"], Json::array({"text"}));

  // model_text renders each kind of result: structured content as compact JSON when there is no
  // text, non-text parts as bracketed placeholders, and an error result after "Error: ".
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"echo", "echo: hi"},
      // Structured content stands in for text when there is none.
      {"structured", R"({"answer":42,"unit":"none"})"},
      {"mixed", "first\n[image: image/png]\n[resource link: file:///tmp/x.txt]"},
      {"fails", "Error: it went wrong"},
  };
  for (const auto& [tool, expected] : calls) {
    EXPECT_EQ(call_text(hub, "s", tool, Json{{"text", "hi"}}), expected) << tool;
  }
  auto structured = hub.call("s", "structured", Json::object());
  ASSERT_TRUE(structured);
  // Besides the text, the structured part is also kept as JSON on the result.
  EXPECT_EQ(structured->structured, (Json{{"answer", 42}, {"unit", "none"}}));

  auto status = hub.status("s");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, ServerState::ready);
  EXPECT_EQ(status->protocol_version, "2025-11-25");
  EXPECT_EQ(status->server_name, "scripted");
  EXPECT_EQ(status->server_version, "1.0.0");
  EXPECT_EQ(status->tool_count, 10u);
  // A protocol error from the server comes back as a failed call quoting its message and code. An
  // unknown server name is refused before any process is touched.
  EXPECT_EQ(call_text(hub, "s", "nope"),
            "failed: MCP server s refused the call of nope: Unknown tool: nope (code -32602)");
  EXPECT_EQ(call_text(hub, "other", "echo"), "failed: No MCP server is named `other`");
}

TEST(McpHub, OlderVersionsAreAcceptedAndUnknownOnesRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-11-25", "ready"},
      {"2025-06-18", "ready"},
      {"2025-03-26", "ready"},
      {"2024-11-05",
       "MCP server s could not start: it answered MCP version 2024-11-05, and Pavonix speaks "
       "2026-07-28 and 2025-11-25, 2025-06-18, 2025-03-26"},
  };
  // A fresh hub for each version, so that a refused handshake cannot affect the next case.
  for (const auto& [version, expected] : cases) {
    McpHub hub(quick_options());
    hub.configure(test::config_of({scripted_server("s", {"--version", version})}));
    auto tools = hub.tools("s");
    EXPECT_EQ(tools ? "ready" : tools.error().message, expected) << version;
    if (tools) {
      EXPECT_EQ(hub.status("s")->protocol_version, version);
    }
  }
}

TEST(McpHub, AModernServerIsDiscoveredAndEveryRequestCarriesItsMeta) {
  test::TempDir dir;
  // The probe has time enough for node to start: `initialize` never goes out beside it.
  HubOptions options = quick_options();
  options.start_limit = 30s;
  options.discover_limit = 20s;
  McpHub hub(options);
  hub.configure(test::config_of(
      {scripted_server("m", {"--era", "modern", "--record", (dir / "in.jsonl").string()})}));
  // The scripted server refuses any request without the version and capabilities in _meta.
  EXPECT_EQ(call_text(hub, "m", "echo", Json{{"text", "x"}}), "echo: x");
  // The meta tool answers with the _meta it received, so its keys show what the hub sent with the
  // request.
  auto meta = Json::parse(call_text(hub, "m", "meta"));
  EXPECT_EQ(meta["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
  EXPECT_EQ(meta["io.modelcontextprotocol/clientCapabilities"], Json::object());
  EXPECT_EQ(meta["io.modelcontextprotocol/clientInfo"]["name"], "Pavonix");
  auto status = hub.status("m");
  EXPECT_EQ(status->protocol_version, "2026-07-28");
  EXPECT_EQ(status->server_name, "scripted");
  // A zero wait: the recorded input must already hold no `initialize`, since the probe found a
  // modern server.
  EXPECT_EQ(test::wait_for_line(dir / "in.jsonl", "\"initialize\"", 0ms), "");

  // Its change notifications come on the subscriptions/listen request Pavonix opened.
  ASSERT_EQ(hub.tools("m")->size(), 10u);
  EXPECT_EQ(call_text(hub, "m", "change"), "changed");
  // The record shows the listen request, and the next listing ends with the tool that `change`
  // added.
  ASSERT_NE(test::wait_for_line(dir / "in.jsonl", "subscriptions/listen"), "");
  auto relisted = hub.tools("m");
  ASSERT_TRUE(relisted);
  EXPECT_EQ(relisted->back().name, "added");
}

TEST(McpHub, AModernServerOverHttpGetsItsHeadersAndAClosedStreamCancels) {
  test::TempDir dir;
  // In --http mode the scripted server first prints "listening <port>". The URL is built from that
  // port.
  test::ChildProcess server({"/usr/bin/env", "node", PAVONIX_MCP_SCRIPTED_SERVER, "--http",
                             "--record", (dir / "in.log").string()});
  const auto listening = server.read_line();
  ASSERT_TRUE(listening && listening->starts_with("listening ")) << listening.value_or("");
  ServerConfig config;
  config.name = "web";
  config.transport = Transport::http;
  // substr(10) skips the ten characters of "listening ", which leaves the port.
  config.url = "http://127.0.0.1:" + listening->substr(10) + "/mcp";
  config.headers = {{"Authorization", "Bearer web-token"}};
  // 300 ms makes the slow call below time out at once. The message reports it as 0.3 s.
  config.timeout = 300ms;
  McpHub hub(quick_options());
  hub.configure(test::config_of({config}));

  // The server refuses a request whose MCP headers do not match its body.
  EXPECT_EQ(call_text(hub, "web", "echo", Json{{"text", "over http"}}), "echo: over http");
  EXPECT_EQ(hub.status("web")->protocol_version, "2026-07-28");
  // The server records the version, the method, the tool and the Authorization header of each
  // request, so this line proves that the header was sent.
  EXPECT_NE(test::wait_for_line(dir / "in.log", "2026-07-28 tools/call echo Bearer web-token"), "");

  EXPECT_EQ(call_text(hub, "web", "slow", Json{{"seconds", 60}}),
            "failed: MCP server web did not answer the call of slow within 0.3 s; it was "
            "cancelled");
  // Over HTTP the cancel is the closing of the request's stream: the server records "closed", and
  // no cancelled notification arrives.
  EXPECT_NE(test::wait_for_line(dir / "in.log", "closed "), "");
  EXPECT_EQ(test::wait_for_line(dir / "in.log", "notifications/cancelled", 0ms), "");

  ASSERT_EQ(hub.tools("web")->size(), 10u);
  EXPECT_EQ(call_text(hub, "web", "change"), "changed");
  // The notification comes on the listen request's stream, a moment later.
  bool relisted = false;
  // Up to 200 tries 50 ms apart, about 10 s, for the hub to take in the notification and list 11
  // tools.
  for (int attempt = 0; attempt < 200 && !relisted; ++attempt) {
    relisted = hub.tools("web")->size() == 11u;
    if (!relisted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(relisted);
}

TEST(McpHub, ALegacyServerThatIgnoresTheProbeIsOpenedAfterTheProbeLimit) {
  McpHub hub(quick_options());
  hub.configure(test::config_of({scripted_server("s", {"--discover", "silent"})}));
  // The server stays silent on the probe. After discover_limit, 500 ms here, the hub opens it the
  // legacy way, so its version is 2025-11-25.
  EXPECT_EQ(call_text(hub, "s", "echo", Json{{"text", "late"}}), "echo: late");
  EXPECT_EQ(hub.status("s")->protocol_version, "2025-11-25");
}

TEST(McpHub, AToolListChangeIsListedAgain) {
  McpHub hub(quick_options());
  hub.configure(test::config_of({scripted_server("s")}));
  ASSERT_EQ(hub.tools("s")->size(), 10u);
  EXPECT_EQ(call_text(hub, "s", "change"), "changed");
  // The notification comes before the call's answer on the same stream.
  auto tools = hub.tools("s");
  ASSERT_TRUE(tools);
  // Over stdio the list is already refreshed when the call returns, so no polling is needed,
  // unlike the HTTP test.
  EXPECT_EQ(tools->size(), 11u);
  EXPECT_EQ(hub.status("s")->tool_count, 11u);
}

TEST(McpHub, GarbageOnStdoutIsSkippedAndLogged) {
  // The pattern "%l %v" logs only the level and the message, so the expected line begins with the
  // level name.
  test::LogCapture log("%l %v");
  McpHub hub(quick_options());
  hub.configure(test::config_of({scripted_server("g", {"--garbage"})}));
  EXPECT_EQ(call_text(hub, "g", "echo", Json{{"text", "through"}}), "echo: through");
  EXPECT_NE(log.text().find("warning MCP server g wrote a line that is no MCP message to stdout; "
                            "skipped: garbage: not a message"),
            std::string::npos)
      << log.text();
}

TEST(McpHub, ACrashMidCallSaysSoAndTheNextUseStartsItAgainThreeTimesAMinute) {
  McpHub hub(quick_options());
  hub.configure(test::config_of({scripted_server("c")}));
  // The message quotes the exit status and the last lines the server wrote on stderr.
  const std::string crashed =
      "failed: MCP server c stopped during the call of crash: its process ended (exit status "
      "3)\nLast lines on stderr:\ncrashing now, as asked";
  EXPECT_EQ(call_text(hub, "c", "crash"), crashed);
  auto status = hub.status("c");
  EXPECT_EQ(status->state, ServerState::failed);
  EXPECT_EQ(status->last_error,
            "MCP server c stopped: its process ended (exit status 3)\nLast "
            "lines on stderr:\ncrashing now, as asked");

  // Three restarts within the minute, each crashing again...
  for (int restart = 1; restart <= 3; ++restart) {
    // Each of these calls starts the server again, and it crashes again. After three starts within
    // 60 s the hub stops starting it, and even an echo call is refused.
    EXPECT_EQ(call_text(hub, "c", "crash"), crashed) << restart;
  }
  // ...and then it is left stopped.
  EXPECT_EQ(
      call_text(hub, "c", "echo", Json{{"text", "x"}})
          .rfind("failed: MCP server c was started again 3 times within 60 s and is left stopped "
                 "for now; restart it from Settings to try at once. MCP server c stopped: its "
                 "process ended (exit status 3)",
                 0),
      0u);
  // A restart by the user starts afresh.
  auto restarted = hub.restart("c");
  // A restart by the user clears both the count and the last error.
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->state, ServerState::ready);
  EXPECT_EQ(restarted->last_error, std::nullopt);
  EXPECT_EQ(call_text(hub, "c", "echo", Json{{"text", "x"}}), "echo: x");
}

TEST(McpHub, AServerThatHangsAtStartUpFailsAtTheStartLimitAndIsKilled) {
  test::TempDir dir;
  HubOptions options = quick_options();
  // 1.5 s is short enough for the hanging server, and the message states that same figure.
  options.start_limit = 1500ms;
  McpHub hub(options);
  hub.configure(test::config_of({scripted_server(
      "h", {"--hang", "--stderr", "warming up", "--record", (dir / "in.jsonl").string()})}));
  auto tools = hub.tools("h");
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message,
            "MCP server h could not start: it did not answer `initialize` within 1.5 s\nLast lines "
            "on stderr:\nwarming up");
  EXPECT_EQ(hub.status("h")->state, ServerState::failed);
  // It got the probe and the handshake, then its input closed: the script ends on that.
  EXPECT_NE(test::wait_for_line(dir / "in.jsonl", "\"initialize\""), "");
}

TEST(McpHub, ACallPastItsTimeoutIsCancelledAndTheServerGoesOn) {
  test::TempDir dir;
  McpHub hub(quick_options());
  auto server = scripted_server("t", {"--record", (dir / "in.jsonl").string()});
  // This timeout belongs to the server and applies to each of its calls unless a call gives its
  // own.
  server.timeout = 300ms;
  hub.configure(test::config_of({server}));
  EXPECT_EQ(call_text(hub, "t", "slow", Json{{"seconds", 60}}),
            "failed: MCP server t did not answer the call of slow within 0.3 s; it was cancelled");
  // Over stdio a timeout sends notifications/cancelled with the reason "Timed out".
  const std::string cancelled = test::wait_for_line(dir / "in.jsonl", "notifications/cancelled");
  ASSERT_NE(cancelled, "");
  EXPECT_EQ(Json::parse(cancelled)["params"]["reason"], "Timed out");
  // The server was not stopped: the next call succeeds on the same process.
  EXPECT_EQ(call_text(hub, "t", "echo", Json{{"text", "still here"}}), "echo: still here");
  // A call may name a limit of its own.
  auto quick = hub.call("t", "slow", Json{{"seconds", 0.05}}, {}, std::chrono::seconds(20));
  ASSERT_TRUE(quick) << quick.error().message;
  EXPECT_EQ(quick->text, "slow: done");
}

TEST(McpHub, AStopCancelsTheCallAndTellsTheServer) {
  test::TempDir dir;
  McpHub hub(quick_options());
  hub.configure(test::config_of({scripted_server("t", {"--record", (dir / "in.jsonl").string()})}));
  std::stop_source stop;
  // The stop is requested only once the server has recorded the call, so the cancel has a running
  // request to name.
  std::jthread stopper([&] {
    // Once the server has the call.
    if (test::wait_for_line(dir / "in.jsonl", "\"slow\"") != "") stop.request_stop();
  });
  auto result = hub.call("t", "slow", Json{{"seconds", 60}}, stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_cancelled(result.error())) << result.error().message;
  const auto cancelled =
      Json::parse(test::wait_for_line(dir / "in.jsonl", "notifications/cancelled"));
  EXPECT_EQ(cancelled["params"]["reason"], "Cancelled by the user");
  const auto call = Json::parse(test::wait_for_line(dir / "in.jsonl", "\"slow\""));
  // The cancel names the id of the slow call's request.
  EXPECT_EQ(cancelled["params"]["requestId"], call["id"]);
}

TEST(McpHub, ACommandThatCannotStartSaysWhyAtOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pavonix-no-such-mcp-server",
       "MCP server x could not start: `pavonix-no-such-mcp-server` was not found on PATH (the "
       "folders of your login shell's PATH and of Pavonix's own)"},
      {"/nonexistent/server",
       "MCP server x could not start: /nonexistent/server: No such file or "
       "directory"},
  };
  // A bare name is looked for on PATH. A path is tried as it stands and fails with the system's
  // error text.
  for (const auto& [command, expected] : cases) {
    McpHub hub(quick_options());
    ServerConfig server;
    server.name = "x";
    server.command = command;
    hub.configure(test::config_of({server}));
    auto result = hub.call("x", "anything", Json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, expected);
    // The same message is kept as the server's last_error.
    EXPECT_EQ(hub.status("x")->last_error, expected);
  }
}

TEST(McpHub, CommandsAreFoundOnTheLoginShellsPathAndServersGetNoneOfPavonixsVariables) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  // A server only the login shell's PATH leads to.
  test::write_file_bytes(
      dir / "bin" / "my-mcp-server",
      "#!/bin/sh\nexec node " + std::string(PAVONIX_MCP_SCRIPTED_SERVER) + " \"$@\"\n");
  // A login shell whose profile adds that folder: run as `shell -l -c SCRIPT`.
  test::write_file_bytes(dir / "shell", "#!/bin/sh\nPATH=\"" + (dir / "bin").string() +
                                            ":$PATH\"; export PATH\nexec /bin/sh -c \"$3\"\n");
  // Both scripts need execute permission for the hub to run them.
  for (const char* file : {"bin/my-mcp-server", "shell"}) {
    std::filesystem::permissions(dir / file, std::filesystem::perms::owner_all);
  }
  // PAVONIX_TOKEN, set in the test's own environment, must not reach the server. MCP_TEST_TEAM
  // reaches it only through the ${} reference in the server's env.
  setenv("PAVONIX_TOKEN", "not-for-servers", 1);
  setenv("MCP_TEST_TEAM", "blue", 1);
  HubOptions options = quick_options();
  // The hub runs this as `shell -l -c SCRIPT`. This shell prepends dir/bin to PATH and runs "$3",
  // the third argument, which is SCRIPT.
  options.login_shell = (dir / "shell").string();
  McpHub hub(options);
  ServerConfig server;
  server.name = "p";
  server.command = "my-mcp-server";
  server.env = {{"TEAM", "${MCP_TEST_TEAM}"}};
  hub.configure(test::config_of({server}));
  // The env tool prints the named variable, or "(unset)" when the server's environment lacks it.
  EXPECT_EQ(call_text(hub, "p", "env", Json{{"name", "TEAM"}}), "blue");
  EXPECT_EQ(call_text(hub, "p", "env", Json{{"name", "PAVONIX_TOKEN"}}), "(unset)");
  // The PATH the server sees begins with dir/bin, which only the login shell added.
  EXPECT_EQ(call_text(hub, "p", "env", Json{{"name", "PATH"}}).rfind((dir / "bin").string(), 0),
            0u);
  // Unset afterwards, so that later tests in this process do not see them.
  unsetenv("PAVONIX_TOKEN");
  unsetenv("MCP_TEST_TEAM");
}

TEST(McpHub, ShutdownEndsTheWholeProcessGroupOfAStubbornServer) {
  McpHub hub(quick_options());
  hub.configure(test::config_of({scripted_server("s", {"--stubborn"})}));
  // The pid tool answers with the server's process id, which is checked below as a process group.
  const std::string pid = call_text(hub, "s", "pid");
  ASSERT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
  // It ignores the end of its input and SIGTERM, and its `sleep` would outlive it.
  hub.shutdown();
  EXPECT_TRUE(test::process_group_ends(std::stoi(pid)));
  // After shutdown the hub holds no servers, so the name is unknown.
  EXPECT_EQ(call_text(hub, "s", "pid"), "failed: No MCP server is named `s`");
}

TEST(McpHub, ANewConfigurationEndsTheServersItChangedOrDropped) {
  McpHub hub(quick_options());
  auto kept = scripted_server("kept");
  auto changed = scripted_server("changed");
  hub.configure(test::config_of({kept, changed}));
  const std::string kept_pid = call_text(hub, "kept", "pid");
  const std::string changed_pid = call_text(hub, "changed", "pid");
  // One added argument makes `changed` differ from its running configuration, while `kept` is
  // passed as before.
  changed.args.push_back("--ping");
  hub.configure(test::config_of({kept, changed}));
  EXPECT_TRUE(test::process_group_ends(std::stoi(changed_pid)));
  // `kept` answers with the same pid, so it was not restarted.
  EXPECT_EQ(call_text(hub, "kept", "pid"), kept_pid);
  EXPECT_NE(call_text(hub, "changed", "pid"), changed_pid);
  // An empty configuration ends the remaining server and leaves the status list empty.
  hub.configure(test::config_of({}));
  EXPECT_TRUE(test::process_group_ends(std::stoi(kept_pid)));
  EXPECT_TRUE(hub.status().empty());
}

TEST(McpHub, ADisabledServerNeverStarts) {
  McpHub hub(quick_options());
  auto server = scripted_server("d");
  server.disabled = true;
  hub.configure(test::config_of({server}));
  // A disabled server reports the disabled state, and a call to it is refused with a message
  // saying so.
  EXPECT_EQ(hub.status("d")->state, ServerState::disabled);
  EXPECT_EQ(call_text(hub, "d", "echo"), "failed: MCP server d is disabled in its configuration");
}

}  // namespace
}  // namespace pavonix::mcp
