// The fake model service as a program: started as a real process with a script, driven by the
// real client, and ended by a signal.
#include "support/fake_model_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "ai/client.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace pavonix::test {
namespace {

// The program running with a script; its first output line is its base URL.
class FakeModelProgram {
 public:
  explicit FakeModelProgram(const std::string& script_path) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {PAVONIX_FAKE_MODEL_PROGRAM, "--script", script_path.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~FakeModelProgram() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }

  std::string first_line() {
    char line[256] = {};
    if (!out_ || !fgets(line, sizeof line, out_)) return "";
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Sends SIGTERM and returns the exit status (-1 when it did not exit normally).
  int terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool waited_ = false;
};

class RecordingChannel : public ai::EventChannel {
 public:
  bool send(const ai::StreamEvent& event) override {
    events.push_back(ai::to_json_text(event));
    return true;
  }
  std::vector<std::string> events;
};

class Ignore : public platform::HttpResponseHandler {
 public:
  void on_status(int status) override { this->status = status; }
  bool on_body(std::string_view) override { return true; }
  int status = 0;
};

TEST(FakeModelProgram, ServesItsScriptUntilTerminated) {
  TempDir dir;
  write_file_bytes(dir / "script.json", R"({
    "responses": [
      {"sse": [{"choices": [{"delta": {"content": "Hello"}}]}, "{\"choices\":[{\"delta\":{\"content\":\" there\"}}]}"],
       "chunk_bytes": 7, "delay_ms": 1, "gates": {"g": 30}},
      {"json": {"choices": [{"message": {"content": "done"}}]}}
    ],
    "when_exhausted": {"status": 429, "headers": {"Retry-After": "1"}, "json": {"error": "slow down"}}
  })");
  FakeModelProgram program((dir / "script.json").string());
  const std::string base_url = program.first_line();
  ASSERT_TRUE(base_url.starts_with("http://127.0.0.1:")) << base_url;
  ASSERT_TRUE(base_url.ends_with("/v1")) << base_url;

  // The gate stays open once released, so releasing it before the request lets it through.
  platform::HttpSession http;
  Ignore ignore;
  ASSERT_TRUE(
      http.post(base_url.substr(0, base_url.size() - 3) + "/_fake/release/g", {}, "", ignore));
  EXPECT_EQ(ignore.status, 200);

  const ai::AiClient client(base_url, "k", "m");
  const std::vector<ai::ChatMessage> messages = {ai::ChatMessage::user("Hi")};
  RecordingChannel channel;
  auto streamed = client.chat_completion_stream(messages, std::nullopt, channel);
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(streamed->text, "Hello there");
  EXPECT_EQ(channel.events.size(), 2u);

  auto complete = client.chat_completion(messages, std::nullopt);
  ASSERT_TRUE(complete) << complete.error().message;
  EXPECT_EQ(complete->content, "done");
  for (int i = 0; i < 2; ++i) {
    auto refused = client.chat_completion(messages, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, R"(API error 429 Too Many Requests: {"error":"slow down"})");
  }
  EXPECT_EQ(program.terminate(), 0);
}

TEST(FakeModelScript, RepeatsTheLastResponseUnlessToldOtherwise) {
  auto script =
      parse_fake_model_script(R"({"responses": [{"json": {"choices": []}}, {"status": 404}]})");
  ASSERT_TRUE(script) << script.error().message;
  FakeModelService service;
  service.load(*script);
  const ai::AiClient client(service.base_url(), "k", "m");
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    auto answer = client.chat_completion({ai::ChatMessage::user("Hi")}, std::nullopt);
    ASSERT_FALSE(answer);
    errors.push_back(answer.error().message);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"No choices in response", "API error 404 Not Found: ",
                                              "API error 404 Not Found: "}));
}

TEST(FakeModelScript, BadScriptsAreRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "missing field `responses`"},
      {R"({"responses": {}})", "expected a sequence"},
      {R"({"responses": [{"status": "200"}]})", "expected u64"},
      {R"({"responses": [{"headers": {"X": 1}}]})", "expected a string"},
      {R"({"responses": [{"gates": {"g": -1}}]})", "expected u64"},
      {R"({"responses": [], "when_exhausted": "stop"})", "repeat_last"},
  };
  for (const auto& c : cases) {
    auto script = parse_fake_model_script(c.text);
    ASSERT_FALSE(script) << c.text;
    EXPECT_NE(script.error().message.find(c.message), std::string::npos)
        << c.text << " -> " << script.error().message;
  }
}

}  // namespace
}  // namespace pavonix::test
