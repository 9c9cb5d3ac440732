// `pavonix invoke`: start-up and one command through the table, as a real process.
#include <gtest/gtest.h>

#include "platform/json_reader.hpp"
#include "support/child_process.hpp"
#include "support/fake_model_service.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

// Runs the program with a private data directory and the key kept in a file there.
Finished pavonix(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {PAVONIX_PROGRAM, "--data-dir", dir.path().string()});
  return run_program(args, {{"PAVONIX_CREDENTIAL_STORE", "file"}, {"NO_COLOR", "1"}});
}

TEST(Invoke, AnswersOneLineOrAnErrorText) {
  TempDir dir;
  auto settings = pavonix(dir, {"invoke", "settings_get"});
  EXPECT_EQ(settings.exit_code, 0) << settings.err;
  EXPECT_EQ(settings.out, R"({"apiBase":"https://api.openai.com/v1","apiKey":"","model":"gpt-4o"})"
                          "\n");

  auto refused = pavonix(dir, {"invoke", "skill_create", "{}"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(
      refused.err,
      "invalid args `skill` for command `skill_create`: command skill_create missing required "
      "key skill\n");
  // Duplicate keys are refused here as over the other transports.
  auto duplicate = pavonix(
      dir,
      {"invoke", "skill_create",
       R"({"skill":{"name":"A","name":"B","description":"d","systemPrompt":"p","tools":[]}})"});
  EXPECT_EQ(duplicate.exit_code, 1);
  EXPECT_EQ(duplicate.err,
            "invalid args `skill` for command `skill_create`: duplicate field `name`\n");

  auto created =
      pavonix(dir, {"invoke", "skill_create",
                    R"({"skill":{"name":"S","description":"d","systemPrompt":"p","tools":[]}})"});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  // A second start finds what the first stored.
  auto listed = pavonix(dir, {"invoke", "skill_list"});
  EXPECT_EQ(Json::parse(listed.out).at(0)["name"], "S");

  auto unknown = pavonix(dir, {"invoke", "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "command nope not found\n");
}

TEST(Invoke, ChatSendPrintsTheResultThenEveryEventUntilDone) {
  FakeModelService service;
  service.enqueue(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"Hi"}}]})",
                                         R"({"choices":[{"delta":{"content":" there"}}]})"}));
  TempDir dir;
  auto saved = pavonix(
      dir, {"invoke", "settings_update",
            Json{{"settings", {{"apiBase", service.base_url()}, {"apiKey", "k"}, {"model", "m"}}}}
                .dump()});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;

  auto chat = pavonix(dir, {"invoke", "chat_send", R"({"message":"hello","conversationId":"c"})"});
  EXPECT_EQ(chat.exit_code, 0) << chat.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, lf; (lf = chat.out.find('\n', at)) != std::string::npos; at = lf + 1) {
    lines.push_back(chat.out.substr(at, lf - at));
  }
  ASSERT_EQ(lines.size(), 4u) << chat.out;
  Json result = Json::parse(lines[0]);
  EXPECT_EQ(result["conversationId"], "c");
  EXPECT_EQ(result["taskId"].get<std::string>().size(), 36u);
  EXPECT_EQ(lines[1], R"({"event":"token","data":{"text":"Hi"}})");
  EXPECT_EQ(lines[2], R"({"event":"token","data":{"text":" there"}})");
  EXPECT_EQ(lines[3], R"({"event":"done"})");
  // The key came from the credential file, never from the database.
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer k");
}

TEST(Invoke, StartUpFailuresStopWithTheirText) {
  TempDir dir;
  write_file_bytes(dir / "plain", "x");
  auto blocked = run_program(
      {PAVONIX_PROGRAM, "--data-dir", (dir / "plain").string(), "invoke", "settings_get"},
      {{"PAVONIX_CREDENTIAL_STORE", "file"}});
  EXPECT_NE(blocked.exit_code, 0);
  EXPECT_EQ(blocked.err, "error returned from database: (code: 14) unable to open database file\n");

  auto no_home = run_program({PAVONIX_PROGRAM, "invoke", "settings_get"},
                             {{"HOME", std::nullopt},
                              {"XDG_DATA_HOME", std::nullopt},
                              {"PAVONIX_DATA_DIR", std::nullopt}});
  EXPECT_NE(no_home.exit_code, 0);
  EXPECT_EQ(no_home.err, "Failed to get app data dir\n");
}

}  // namespace
}  // namespace pavonix::test
