// The window's own commands, dialog_save and dialog_open: the file work behind the system's
// dialogs, with a stand-in for the dialogs (the native ones cannot be driven without a person
// or a desktop), and that only the window has them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "platform/json_reader.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "transports/window.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

// Answers every dialog with `choice` at once, and remembers what it was asked.
class ScriptedDialogs final : public platform::FileDialogs {
 public:
  // A choice of std::nullopt plays a user who cancels the dialog; any path string plays a user who
  // picked that path, whether or not it exists.
  explicit ScriptedDialogs(std::optional<std::string> choice) : choice_(std::move(choice)) {}

  void choose_save_path(std::string suggested_name, Choice done) override {
    asked.push_back("save " + suggested_name);
    // The callback runs before this method returns, so the command's reply is already in hand when
    // run() comes back.
    done(choice_);
  }
  void choose_open_path(std::vector<platform::FileFilter> given, Choice done) override {
    asked.push_back("open");
    // Kept so a test can check which filters dialog_open parsed from its arguments and passed on
    // to the dialog.
    filters = std::move(given);
    done(choice_);
  }

  std::vector<std::string> asked;
  std::vector<platform::FileFilter> filters;

 private:
  std::optional<std::string> choice_;
};

// replies counts every call of the reply callback, so a test can check that a command answers
// exactly once; ok and payload hold the last reply.
struct Answer {
  int replies = 0;
  bool ok = false;
  std::string payload;
};

// Runs a window command, its file work inline; the one answer it gave.
Answer run(platform::FileDialogs& dialogs, std::string_view command, const std::string& args) {
  Answer answer;
  // The job runner calls each job at once on this thread, so the file work behind the dialog
  // finishes before invoke_window_command returns and no waiting is needed.
  transports::invoke_window_command(
      dialogs, command, args, [](std::function<void()> job) { job(); },
      [&](bool ok, std::string payload) {
        ++answer.replies;
        answer.ok = ok;
        answer.payload = std::move(payload);
      });
  return answer;
}

std::string save_args(const std::string& name, const std::string& content) {
  return Json{{"name", name}, {"content", content}}.dump();
}

TEST(WindowCommands, SaveWritesTheTextWhereTheUserChose) {
  TempDir dir;
  const auto path = (dir / "Trip to Oslo.md").string();
  // Longer than what is saved over it: nothing of it may be left.
  write_file_bytes(path, std::string(500, 'x'));
  ScriptedDialogs dialogs(path);
  const std::string text = "# Trip to Oslo\n\nBring a coat. Ærlig talt: 4 °C.\n";

  auto answer = run(dialogs, "dialog_save", save_args("Trip to Oslo.md", text));
  EXPECT_EQ(answer.replies, 1);
  ASSERT_TRUE(answer.ok) << answer.payload;
  // On success the payload is a JSON object holding the chosen path, not the saved text.
  EXPECT_EQ(Json::parse(answer.payload), (Json{{"path", path}}));
  // The 500-byte file written above must now read back as exactly `text`, which shows the save
  // truncates rather than overwriting in place.
  EXPECT_EQ(read_file_bytes(path), text);
  EXPECT_EQ(dialogs.asked, std::vector<std::string>{"save Trip to Oslo.md"});
}

TEST(WindowCommands, SaveAnswersNullWhenTheUserCancels) {
  // The cancelled save answers ok with a JSON null payload, not an error.
  ScriptedDialogs dialogs(std::nullopt);
  auto answer = run(dialogs, "dialog_save", save_args("a.md", "text"));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, "null");
}

TEST(WindowCommands, SaveSaysWhyItCouldNotWrite) {
  TempDir dir;
  const auto path = (dir / "no such folder" / "a.md").string();
  ScriptedDialogs dialogs(path);
  auto answer = run(dialogs, "dialog_save", save_args("a.md", "text"));
  EXPECT_FALSE(answer.ok);
  // The refusal names the path and appends the system's reason for the failed write, here the
  // missing parent folder.
  EXPECT_EQ(answer.payload, "Could not write " + path + ": No such file or directory");
}

TEST(WindowCommands, OpenReadsThePickedFileWithTheFiltersOffered) {
  TempDir dir;
  const auto path = (dir / "export.json").string();
  const std::string content = R"({"format":"pavonix-conversation","version":1})";
  write_file_bytes(path, content);
  ScriptedDialogs dialogs(path);

  auto answer =
      run(dialogs, "dialog_open",
          R"({"filters":[{"name":"Pavonix conversation","patterns":["*.json","*.JSON"]}]})");
  ASSERT_TRUE(answer.ok) << answer.payload;
  // The answer holds only the file name, not the full path, beside the file's content.
  EXPECT_EQ(Json::parse(answer.payload), (Json{{"name", "export.json"}, {"content", content}}));
  ASSERT_EQ(dialogs.filters.size(), 1u);
  EXPECT_EQ(dialogs.filters[0].name, "Pavonix conversation");
  EXPECT_EQ(dialogs.filters[0].patterns, (std::vector<std::string>{"*.json", "*.JSON"}));

  ScriptedDialogs cancelled(std::nullopt);
  // Even with an empty filter list, a cancelled open answers null.
  EXPECT_EQ(run(cancelled, "dialog_open", R"({"filters":[]})").payload, "null");
}

TEST(WindowCommands, OpenTakesUpTo16MiB) {
  TempDir dir;
  const std::size_t limit = 16 * 1024 * 1024;
  const auto whole = (dir / "whole.json").string();
  const auto over = (dir / "over.json").string();
  write_file_bytes(whole, std::string(limit, 'a'));
  write_file_bytes(over, std::string(limit + 1, 'a'));

  ScriptedDialogs at_limit(whole);
  // A file of exactly 16 MiB is read in full; one byte more is refused with the limit in the
  // message.
  auto read = run(at_limit, "dialog_open", R"({"filters":[]})");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(Json::parse(read.payload)["content"].get<std::string>().size(), limit);

  ScriptedDialogs too_large(over);
  auto refused = run(too_large, "dialog_open", R"({"filters":[]})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "The file is larger than 16 MiB");

  // A folder picked as the file is refused with "not a file" rather than read.
  ScriptedDialogs folder(dir.path().string());
  EXPECT_EQ(run(folder, "dialog_open", R"({"filters":[]})").payload,
            "Could not read " + dir.path().string() + ": not a file");
}

// Archives travel in base64 and are written and read byte for byte: zero bytes, bytes that are
// no UTF-8, line ends that must not change.
TEST(WindowCommands, BinaryFilesKeepEveryByte) {
  TempDir dir;
  const auto path = (dir / "report.zip").string();
  // The length is given because the text holds a zero byte; without it the constructor would stop
  // at that byte and keep only four of the fourteen.
  const std::string bytes("PK\x03\x04\x00\xff\xfe\r\n\x80 end", 14);
  ScriptedDialogs save(path);
  auto saved = run(save, "dialog_save",
                   Json{{"name", "report.zip"}, {"contentBase64", "UEsDBAD//g0KgCBlbmQ="}}.dump());
  ASSERT_TRUE(saved.ok) << saved.payload;
  EXPECT_EQ(read_file_bytes(path), bytes);

  ScriptedDialogs open(path);
  // With binary set, the answer carries contentBase64 in place of content.
  auto opened = run(open, "dialog_open", R"({"filters":[],"binary":true})");
  ASSERT_TRUE(opened.ok) << opened.payload;
  EXPECT_EQ(Json::parse(opened.payload),
            (Json{{"name", "report.zip"}, {"contentBase64", "UEsDBAD//g0KgCBlbmQ="}}));
}

TEST(WindowCommands, BinaryOpenTakesUpTo50MiB) {
  TempDir dir;
  const std::size_t limit = 50 * 1024 * 1024;
  const auto whole = (dir / "whole.zip").string();
  const auto over = (dir / "over.zip").string();
  write_file_bytes(whole, std::string(limit, '\0'));
  write_file_bytes(over, std::string(limit + 1, '\0'));

  ScriptedDialogs at_limit(whole);
  auto read = run(at_limit, "dialog_open", R"({"filters":[],"binary":true})");
  ASSERT_TRUE(read.ok);
  // Padded base64 makes 4 characters for each started group of 3 bytes: 52428800 bytes is 17476266
  // full groups plus 2 left over, so 17476266 * 4 + 4 characters.
  EXPECT_EQ(Json::parse(read.payload)["contentBase64"].get<std::string>().size(),
            limit / 3 * 4 + 4);

  ScriptedDialogs too_large(over);
  EXPECT_EQ(run(too_large, "dialog_open", R"({"filters":[],"binary":true})").payload,
            "The file is larger than 50 MiB");
}

TEST(WindowCommands, RefuseArgumentsAsTheTableDoesWithoutAskingTheUser) {
  struct Case {
    const char* why;
    const char* command;
    const char* args;
    const char* refusal;
  };
  const Case cases[] = {
      {"no content to save", "dialog_save", R"({"name":"a.md"})",
       "invalid args `content` for command `dialog_save`: command dialog_save missing required "
       "key content"},
      {"a name that is not text", "dialog_save", R"({"name":5,"content":""})",
       "invalid args `name` for command `dialog_save`: invalid type: integer `5`, expected a "
       "string"},
      {"no filters", "dialog_open", "{}",
       "invalid args `filters` for command `dialog_open`: command dialog_open missing required "
       "key filters"},
      {"patterns that are not a list", "dialog_open",
       R"({"filters":[{"name":"JSON","patterns":"*.json"}]})",
       "invalid args `filters` for command `dialog_open`: invalid type: string \"*.json\", "
       "expected a sequence"},
      {"not JSON at all", "dialog_open", "{oops", nullptr},
      {"bytes that are no base64", "dialog_save", R"({"name":"a.zip","contentBase64":"UEs*"})",
       "`contentBase64` is not base64 text"},
      {"padding inside the bytes", "dialog_save", R"({"name":"a.zip","contentBase64":"UE==UEsD"})",
       "`contentBase64` is not base64 text"},
      {"text and bytes both", "dialog_save",
       R"({"name":"a.zip","content":"x","contentBase64":"UEsD"})",
       "Use either `content` or `contentBase64`, not both"},
      {"binary that is not a flag", "dialog_open", R"({"filters":[],"binary":"yes"})",
       "invalid args `binary` for command `dialog_open`: invalid type: string \"yes\", expected "
       "a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The dialog is given a path, so a refusal can only come from checking the arguments; asked
    // must stay empty, showing that no dialog was shown first.
    ScriptedDialogs dialogs("/nowhere");
    auto answer = run(dialogs, c.command, c.args);
    EXPECT_EQ(answer.replies, 1);
    EXPECT_FALSE(answer.ok);
    // For text that is not JSON, the exact message is not fixed; only that the command answered
    // once with a failure.
    if (c.refusal != nullptr) {
      EXPECT_EQ(answer.payload, c.refusal);
    }
    EXPECT_TRUE(dialogs.asked.empty());
  }
}

// Browser mode and the command line have no window to show a dialog over.
TEST(WindowCommands, AreTheWindowsOnly) {
  for (const char* name : {"dialog_save", "dialog_open"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(transports::is_window_command(name));
    EXPECT_FALSE(commands::has_command(name));
  }
  EXPECT_FALSE(transports::is_window_command("skill_list"));

  TempDir dir;
  // The environment selects the file credential store and turns off colour, so the child's output
  // can be matched as plain text.
  const std::map<std::string, std::optional<std::string>> env = {
      {"PAVONIX_CREDENTIAL_STORE", "file"}, {"NO_COLOR", "1"}};
  // From the command line the window commands are unknown: the program exits with code 1 and says
  // so on stderr.
  auto invoked = run_program({PAVONIX_PROGRAM, "--data-dir", (dir / "cli").string(), "invoke",
                              "dialog_open", R"({"filters":[]})"},
                             env);
  EXPECT_EQ(invoked.exit_code, 1);
  EXPECT_NE(invoked.err.find("command dialog_open not found"), std::string::npos) << invoked.err;

  // Port 0 lets the server take a free port, which it reports in its "serving on" line.
  ChildProcess server({PAVONIX_PROGRAM, "--data-dir", (dir / "serve").string(), "serve", "--port",
                       "0", "--token", "t"},
                      env);
  const std::string prefix = "Pavonix is serving on http://127.0.0.1:";
  int port = 0;
  // std::stoi reads the digits after the prefix and stops at the first other character; if output
  // ends before the line appears, port stays 0 and the assert below fails.
  while (auto line = server.read_line()) {
    if (line->starts_with(prefix)) {
      port = std::stoi(line->substr(prefix.size()));
      break;
    }
  }
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20, 0);
  for (const char* name : {"dialog_save", "dialog_open"}) {
    SCOPED_TRACE(name);
    // Both commands get the save arguments; the lookup refuses them by name with 404, so the
    // body's fields make no difference.
    auto answer = client.Post(std::string("/api/invoke/") + name, {{"Authorization", "Bearer t"}},
                              save_args("a.md", "text"), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    // The error body is a JSON string, not an object.
    EXPECT_EQ(Json::parse(answer->body), std::string("command ") + name + " not found");
  }
  // The server is stopped with SIGTERM, ending the child process the test started.
  server.stop(SIGTERM);
}

}  // namespace
}  // namespace pavonix::test
