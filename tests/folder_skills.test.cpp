// Skills read from folders on disk: the reader, how they sit beside stored skills in the
// registry, their turns, and the running program keeping them in step with the disk.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/json_reader.hpp"
#include "skillfiles/folder_skills.hpp"
#include "skills/router.hpp"
#include "support/app_fixture.hpp"
#include "support/child_process.hpp"
#include "support/scripted_answers.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::test {
namespace {

namespace fs = std::filesystem;
using platform::Json;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string skill_md(const std::string& name, const std::string& description,
                     const std::string& body = "Follow the steps.") {
  return fmt::format("---\nname: {}\ndescription: {}\n---\n{}\n", name, description, body);
}

// Waits for `holds` by asking again until it does or 20 s have passed.
bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return holds();
}

TEST(FolderSkills, FoldersWithSkillMdBecomeSkillsAndBrokenOnesKeepTheirError) {
  TempDir root;
  write_file(root / "notes/SKILL.md", skill_md("notes", "Keeps notes", "Write them down."));
  write_file(root / "notes/scripts/run.sh", "#!/bin/sh\necho hi\n");
  write_file(root / "broken/SKILL.md", "no front matter here\n");
  write_file(root / "long/SKILL.md", skill_md("long", std::string(1025, 'd')));
  write_file(root / "plain/README.md", "a folder without SKILL.md is no skill\n");
  write_file(root / "loose.md", "a file beside the folders is no skill\n");

  const auto found = skillfiles::read_skill_folders({root.path(), root / "missing"});
  struct Case {
    const char* folder;
    const char* name;       // of the skill, when it reads
    const char* error_has;  // else a part of the refusal
  };
  const std::vector<Case> cases = {
      {"broken", nullptr, "front matter"},  // refused by the reader: shown with its error
      {"long", nullptr, "1024"},            // a description over the limit
      {"notes", "notes", nullptr},          // reads; its files are its folder
  };
  ASSERT_EQ(found.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& f = found[i];
    const fs::path folder = root / c.folder;
    EXPECT_EQ(f.path, folder.string());
    EXPECT_EQ(f.id, skillfiles::folder_skill_id(folder)) << c.folder;
    EXPECT_TRUE(skillfiles::is_folder_skill_id(f.id)) << c.folder;
    if (c.name) {
      ASSERT_TRUE(f.skill) << f.error;
      EXPECT_EQ(f.skill->id, f.id);
      EXPECT_EQ(f.skill->name, c.name);
      EXPECT_EQ(f.skill->system_prompt, "Write them down.");
      EXPECT_EQ(f.skill->folder, folder.string());
      EXPECT_EQ(f.error, "");
    } else {
      EXPECT_FALSE(f.skill) << c.folder;
      EXPECT_NE(f.error.find(c.error_has), std::string::npos) << c.folder << ": " << f.error;
    }
  }
  // Ids follow the path: the same folder read again keeps its id, another folder has another.
  EXPECT_EQ(skillfiles::read_folder_skill(root / "notes").id, found[2].id);
  EXPECT_NE(found[0].id, found[2].id);
}

TEST(FolderSkills, RootsAreHomesAgentsSkillsThenTheUsersOwnWithoutRepeats) {
  EXPECT_EQ(skillfiles::skill_roots(
                "/home/u", {"/srv/skills", "relative/x", "/srv/skills/", "/home/u/.agents/skills"}),
            (std::vector<fs::path>{"/home/u/.agents/skills", "/srv/skills"}));
  EXPECT_EQ(skillfiles::skill_roots("", {}), std::vector<fs::path>{});
}

// A folder skill named like a stored one: the stored one keeps the name; the folder one is
// routed as "NAME (from folder)".
TEST(FolderSkills, AStoredSkillKeepsItsNameAndTheFolderOneIsMarked) {
  TempDir root;
  write_file(root / "notes/SKILL.md", skill_md("notes", "Folder notes"));
  write_file(root / "weather/SKILL.md", skill_md("weather", "Folder weather"));
  write_file(root / "broken/SKILL.md", "---\nname: broken\n---\n");

  records::Skill stored;
  stored.id = "stored-notes";
  stored.name = "Notes";
  stored.description = "Stored notes";
  skills::SkillRegistry registry({stored});
  registry.set_folder_skills(skillfiles::read_skill_folders({root.path()}));

  EXPECT_EQ(registry.folder_skills().size(), 3u);  // the broken one too, for the list
  const auto prompt = skills::build_router_prompt(registry.get_skill_summaries());
  EXPECT_NE(prompt.find("- Notes: Stored notes\n- notes (from folder): Folder notes\n"
                        "- weather: Folder weather"),
            std::string::npos)
      << prompt;
  struct Case {
    const char* typed;
    std::string id;  // of the skill called
  };
  const std::vector<Case> cases = {
      {"/notes today", "stored-notes"},  // the stored one wins the name
      {"/weather in Paris", skillfiles::folder_skill_id(root / "weather")},  // a folder skill
  };
  for (const auto& c : cases) {
    auto call = skills::find_called_skill(registry, c.typed);
    ASSERT_TRUE(call) << c.typed;
    EXPECT_EQ(call->skill.id, c.id) << c.typed;
  }
  EXPECT_EQ(registry.find_by_name("notes (from folder)")->id,
            skillfiles::folder_skill_id(root / "notes"));

  // With the stored one gone, the folder one has its name back.
  registry.remove("stored-notes");
  EXPECT_EQ(registry.find_by_name("notes")->id, skillfiles::folder_skill_id(root / "notes"));
}

std::vector<std::string> offered_tools(const RecordedRequest& request) {
  std::vector<std::string> names;
  const Json body = request_json(request);
  for (const auto& tool : body["tools"]) {
    names.push_back(tool["function"]["name"].get<std::string>());
  }
  return names;
}

// Routed by the router like a stored skill, or called by /name; either way its prompt is used
// and its file tools work in its own folder.
TEST(FolderSkills, AFolderSkillIsRoutedAndCalledByNameWithItsFileTools) {
  TempDir root;
  write_file(root / "release-notes/SKILL.md",
             skill_md("release-notes", "Writes release notes", "Use the template."));
  write_file(root / "release-notes/references/template.md", "## Changes\n");
  FakeModelService service;
  AppFixture app(service);
  app.run_tools_without_asking();
  app.state().registry->modify([&](skills::SkillRegistry& registry) {
    registry.set_folder_skills(skillfiles::read_skill_folders({root.path()}));
  });
  const std::string matched = ai::to_json_text(ai::event::SkillsMatched{{"release-notes"}});

  service.enqueue(routed_to({"release-notes"}));
  service.enqueue(
      streamed_tool_calls({{"c1", "read_skill_file", Json{{"path", "references/template.md"}}}}));
  service.enqueue(streamed_text("Done."));
  auto routed = app.chat("write the notes");
  EXPECT_EQ(routed->events_without_tokens().front(), matched);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(request_json(requests[1])["messages"][0]["content"].get<std::string>().find(
                "Use the template."),
            std::string::npos);
  EXPECT_EQ(offered_tools(requests[1]),
            (std::vector<std::string>{"read_skill_file", "run_skill_script"}));
  EXPECT_NE(
      request_json(requests[2])["messages"].back()["content"].get<std::string>().find("## Changes"),
      std::string::npos);

  service.enqueue(streamed_text("Sure."));
  auto called = app.chat("/release-notes for 2.0", "chat", "conv2");
  EXPECT_EQ(called->events_without_tokens().front(), matched);
  requests = service.requests();
  ASSERT_EQ(requests.size(), 4u) << "a /name call asks no router";
  EXPECT_EQ(request_json(requests[3])["messages"].back()["content"], "for 2.0");
}

// A turn routed to `skill` whose model reads references/a.md; a question about the call is
// answered with `decision`. Whether the turn asked.
bool read_asks(AppFixture& app, FakeModelService& service, const std::string& skill,
               const std::string& conversation, const std::string& decision) {
  service.enqueue(routed_to({skill}));
  service.enqueue(
      streamed_tool_calls({{"c1", "read_skill_file", Json{{"path", "references/a.md"}}}}));
  service.enqueue(streamed_text("Read."));
  const std::string channel_name = "read-" + conversation;
  auto sent = app.invoke(
      "chat_send",
      Json{{"message", "read it"}, {"conversationId", conversation}, {"onEvent", channel_name}}
          .dump());
  EXPECT_TRUE(sent) << sent.error().message;
  auto channel = app.channels().get(channel_name);
  bool asked = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!channel->done() && std::chrono::steady_clock::now() < deadline) {
    auto tasks = app.invoke("task_list", "{}");
    for (const auto& task : tasks ? *tasks : platform::OrderedJson::array()) {
      if (!task.contains("pendingApprovals") || task.at("pendingApprovals").empty()) continue;
      asked = true;
      auto approval = task.at("pendingApprovals").at(0).at("approvalId").get<std::string>();
      EXPECT_TRUE(app.invoke("tool_approve",
                             Json{{"approvalId", approval}, {"decision", decision}}.dump()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(channel->wait_for_done());
  return asked;
}

// "Always allow" for a folder skill's tool is kept by the folder's path: it holds when the
// folder is read again, and not for another folder's tool of the same name.
TEST(FolderSkills, AlwaysAllowIsKeptByTheFoldersPath) {
  TempDir root;
  for (const char* name : {"alpha", "beta"}) {
    write_file(root / name / "SKILL.md", skill_md(name, std::string("Skill ") + name));
    write_file(root / name / "references/a.md", "text\n");
  }
  FakeModelService service;
  AppFixture app(service);
  auto read_folders = [&] {
    app.state().registry->modify([&](skills::SkillRegistry& registry) {
      registry.set_folder_skills(skillfiles::read_skill_folders({root.path()}));
    });
  };
  read_folders();
  EXPECT_TRUE(read_asks(app, service, "alpha", "c1", "always"));
  read_folders();
  EXPECT_FALSE(read_asks(app, service, "alpha", "c2", "once"));
  EXPECT_TRUE(read_asks(app, service, "beta", "c3", "always"));

  int rows = 0;
  ASSERT_TRUE(app.db().query("SELECT folder, tool_name FROM folder_tool_permissions", {},
                             [&](const storage::Row&) { ++rows; }));
  EXPECT_EQ(rows, 2);
  const std::string alpha = skillfiles::folder_skill_id(root / "alpha");
  auto listed = app.invoke("tool_permissions_list", Json{{"skillId", alpha}}.dump());
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["skillId"], alpha);
  EXPECT_EQ((*listed)[0]["toolName"], "read_skill_file");
  ASSERT_TRUE(app.invoke("tool_permission_revoke",
                         Json{{"skillId", alpha}, {"toolName", "read_skill_file"}}.dump()));
  EXPECT_EQ(app.invoke("tool_permissions_list", Json{{"skillId", alpha}}.dump())->size(), 0u);
  EXPECT_TRUE(read_asks(app, service, "alpha", "c4", "once"));
  EXPECT_FALSE(read_asks(app, service, "beta", "c5", "once"));
}

// `pavonix serve` with HOME a fresh folder of the test's own.
class Server {
 public:
  Server(const TempDir& data, const fs::path& home)
      : process_(
            {PAVONIX_PROGRAM, "--data-dir", data.path().string(), "serve", "--port", "0", "--token",
             "t"},
            {{"PAVONIX_CREDENTIAL_STORE", "file"}, {"NO_COLOR", "1"}, {"HOME", home.string()}}) {
    const std::string prefix = "Pavonix is serving on http://127.0.0.1:";
    while (auto line = process_.read_line()) {
      if (line->starts_with(prefix)) {
        port_ = std::stoi(line->substr(prefix.size()));
        break;
      }
    }
  }
  ~Server() { process_.stop(SIGTERM); }

  // The answer's status and body.
  std::pair<int, std::string> invoke(const std::string& command, const Json& args) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    auto res = client.Post(("/api/invoke/" + command).c_str(), {{"Authorization", "Bearer t"}},
                           args.dump(), "application/json");
    if (!res) return {0, ""};
    return {res->status, res->body};
  }
  Json list() {
    auto [status, body] = invoke("skill_list", Json::object());
    return status == 200 ? Json::parse(body) : Json::array();
  }
  // The listed skill read from `folder`, or null.
  Json listed(const fs::path& folder) {
    for (const auto& skill : list()) {
      if (skill.value("path", "") == folder.string()) return skill;
    }
    return nullptr;
  }
  int port() const { return port_; }

 private:
  ChildProcess process_;
  int port_ = 0;
};

TEST(FolderSkillsServe, AFolderSkillAppearsChangesAndDisappearsWhileServing) {
  TempDir home;
  TempDir data;
  const fs::path root = home / ".agents/skills";
  const fs::path notes = root / "notes";
  write_file(notes / "SKILL.md", skill_md("notes", "Keeps notes"));
  Server server(data, home.path());
  ASSERT_GT(server.port(), 0);

  ASSERT_TRUE(eventually([&] { return !server.listed(notes).is_null(); })) << server.list();
  Json shown = server.listed(notes);
  EXPECT_EQ(shown["source"], "folder");
  EXPECT_EQ(shown["name"], "notes");
  EXPECT_EQ(shown["error"], nullptr);
  const std::string id = shown["id"];

  // Changed on disk: the list follows, the id stays.
  write_file(notes / "SKILL.md", skill_md("notes", "Keeps better notes"));
  ASSERT_TRUE(eventually([&] {
    return server.listed(notes).value("description", "") == "Keeps better notes";
  })) << server.list();
  EXPECT_EQ(server.listed(notes)["id"], id);

  // Broken: still listed, with the reader's refusal.
  write_file(notes / "SKILL.md", "---\nname: notes\n---\nno description\n");
  ASSERT_TRUE(eventually([&] { return server.listed(notes).value("error", Json()).is_string(); }))
      << server.list();
  EXPECT_NE(server.listed(notes)["error"].get<std::string>().find("description"),
            std::string::npos);

  // A new folder, and one under a folder added in Settings, appear.
  write_file(root / "weather/SKILL.md", skill_md("weather", "Weather"));
  TempDir added;
  write_file(added / "tides/SKILL.md", skill_md("tides", "Tides"));
  EXPECT_EQ(server
                .invoke("preferences_update",
                        Json{{"preferences", {{"skillFolders", {added.path().string()}}}}})
                .first,
            200);
  ASSERT_TRUE(eventually([&] {
    return !server.listed(root / "weather").is_null() && !server.listed(added / "tides").is_null();
  })) << server.list();
  // A relative folder would depend on where Pavonix was started: refused, the list kept.
  auto [status, body] = server.invoke("preferences_update",
                                      Json{{"preferences", {{"skillFolders", {"skills/mine"}}}}});
  EXPECT_EQ(status, 400);
  EXPECT_NE(body.find("A skill folder must be a full path (starting with / or ~/): skills/mine"),
            std::string::npos)
      << body;
  EXPECT_EQ(Json::parse(server.invoke("preferences_get", Json::object()).second)["skillFolders"],
            Json{added.path().string()});
  // "~/" is the home folder; blanks, a trailing slash and repeats are dropped.
  auto saved = server.invoke(
      "preferences_update",
      Json{{"preferences",
            {{"skillFolders",
              {" ~/mine/ ", "", added.path().string() + "/", added.path().string()}}}}});
  ASSERT_EQ(saved.first, 200) << saved.second;
  EXPECT_EQ(Json::parse(saved.second)["skillFolders"],
            (Json{(home / "mine").string(), added.path().string()}));

  // Removed: gone from the list.
  fs::remove_all(notes);
  ASSERT_TRUE(eventually([&] { return server.listed(notes).is_null(); })) << server.list();
}

TEST(FolderSkillsServe, FolderSkillsAreReadOnlyAndCanBeCopiedIn) {
  TempDir home;
  TempDir data;
  const fs::path weather = home / ".agents/skills/weather";
  write_file(weather / "SKILL.md", skill_md("weather", "Weather"));
  write_file(weather / "references/cities.md", "Paris\n");
  Server server(data, home.path());
  ASSERT_TRUE(eventually([&] { return !server.listed(weather).is_null(); })) << server.list();
  const std::string id = server.listed(weather)["id"];

  struct Case {
    const char* command;
    Json args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"skill_update", {{"id", id}, {"updates", {{"description", "x"}}}}, "cannot be changed"},
      {"skill_delete", {{"id", id}}, "cannot be deleted"},
  };
  for (const auto& c : cases) {
    auto [status, body] = server.invoke(c.command, c.args);
    EXPECT_EQ(status, 400) << c.command;
    EXPECT_NE(body.find(c.says), std::string::npos) << c.command << ": " << body;
    EXPECT_NE(body.find(weather.string()), std::string::npos) << body;
  }
  EXPECT_EQ(server.invoke("skill_get", {{"id", id}}).first, 200);

  // Exported as it reads: SKILL.md written once, its other files beside it.
  TempDir out;
  auto exported = server.invoke("skill_export", {{"id", id}, {"path", out.path().string()}});
  ASSERT_EQ(exported.first, 200) << exported.second;
  EXPECT_EQ(test::read_file_bytes(out / "weather/references/cities.md"), "Paris\n");
  EXPECT_NE(test::read_file_bytes(out / "weather/SKILL.md").find("name: weather"),
            std::string::npos);
  std::size_t written = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(out / "weather")) {
    ++written;
  }
  EXPECT_EQ(written, 3u) << "SKILL.md, references/ and references/cities.md";

  // "Copy into Pavonix": an import of the folder; both are listed, the copy stored.
  auto [status, body] = server.invoke("skill_import", {{"path", weather.string()}});
  ASSERT_EQ(status, 200) << body;
  const Json copy = Json::parse(body)["skill"];
  EXPECT_EQ(copy["name"], "weather");
  EXPECT_TRUE(copy["hasFiles"]);
  EXPECT_FALSE(copy.contains("source"));
  EXPECT_EQ(server.list().size(), 2u);
  EXPECT_EQ(server.invoke("skill_delete", {{"id", copy["id"]}}).first, 200);
  EXPECT_TRUE(fs::exists(weather / "SKILL.md")) << "the folder is the user's";
}

}  // namespace
}  // namespace pavonix::test
