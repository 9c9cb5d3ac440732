// The profile commands through the command table: what the page sees, where keys and secret
// headers go, and the checks of a profile that is not active.
#include "commands/profiles.hpp"

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"

namespace pavonix::test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

std::string compact(const Result<platform::OrderedJson>& result) {
  // Turns success and failure into one string, so a test can compare a whole answer, or its error,
  // with EXPECT_EQ.
  return result ? platform::to_compact(*result) : "error: " + result.error().message;
}

// The bytes of the database and of the files SQLite keeps beside it.
std::string database_bytes(const fs::path& dir) {
  std::string bytes;
  // Covers every file whose name starts with "pavonix.db", so SQLite's journal files beside the
  // main file are searched too.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("pavonix.db")) {
      bytes += read_file_bytes(entry.path());
    }
  }
  return bytes;
}

// The names of the credential file's entries.
std::vector<std::string> credential_entries(const fs::path& dir) {
  // The credential file is a JSON object; the names returned are its keys.
  const Json entries = Json::parse(read_file_bytes(dir / "credentials.json"));
  std::vector<std::string> names;
  for (auto entry = entries.begin(); entry != entries.end(); ++entry) names.push_back(entry.key());
  return names;
}

std::string create(AppFixture& app, const Json& profile) {
  auto created = app.invoke("profile_create", Json{{"profile", profile}}.dump());
  // EXPECT rather than ASSERT, so a failed create lets the calling test go on with an empty id.
  EXPECT_TRUE(created) << compact(created);
  return created ? (*created)["id"].get<std::string>() : "";
}

TEST(ProfileCommands, CreateChangeActivateAndDelete) {
  FakeModelService service;
  AppFixture app(service);
  // The name and the base URL have spaces around them, and the listing below shows them trimmed.
  const std::string id = create(app, {{"name", " Local "},
                                      {"apiBase", " http://127.0.0.1:8080/v1 "},
                                      {"model", "qwen"},
                                      {"apiKey", "sk-local"},
                                      {"headers",
                                       {{{"name", "X-Org"}, {"value", "acme"}},
                                        {{"name", "X-Api-Key"}, {"value", "hdr-secret"}}}}});
  // Names and URLs trimmed; the secret header's value and the key are never shown.
  const std::string local =
      R"({"id":")" + id +
      R"(","name":"Local","apiBase":"http://127.0.0.1:8080/v1","model":"qwen","headers":[)"
      R"({"name":"X-Org","value":"acme","secret":false},)"
      R"({"name":"X-Api-Key","value":null,"secret":true}],"hasKey":true,"active":false})";
  // The fixture's own profile: id "default", this fake's base URL, a stored key, and active.
  const std::string first = R"({"id":"default","name":"Default","apiBase":")" + service.base_url() +
                            R"(","model":"test-model","headers":[],"hasKey":true,"active":true})";
  EXPECT_EQ(compact(app.invoke("profile_list", "{}")), "[" + first + "," + local + "]");

  // A change names only what changes; a secret header given without a value keeps its value.
  auto changed =
      app.invoke("profile_update",
                 Json{{"profileId", id},
                      {"profile", {{"model", "llama"}, {"headers", {{{"name", "x-api-key"}}}}}}}
                     .dump());
  ASSERT_TRUE(changed) << compact(changed);
  EXPECT_EQ((*changed)["model"], "llama");
  // The header list replaces the old one. X-Org goes, and the lowercase "x-api-key", given without
  // a value, matches "X-Api-Key" regardless of case. It keeps "hdr-secret" under the new spelling.
  EXPECT_EQ(app.state().profiles->current()->find(id)->profile.headers,
            (std::vector<records::ProfileHeader>{{"x-api-key", "hdr-secret"}}));

  // The settings commands act on the active profile.
  auto activated = app.invoke("profile_activate", Json{{"profileId", id}}.dump());
  ASSERT_TRUE(activated) << compact(activated);
  EXPECT_EQ((*activated)["active"], true);
  // After activation, settings_get reports the local profile's base URL, key and model.
  EXPECT_EQ(compact(app.invoke("settings_get", "{}")),
            R"({"apiBase":"http://127.0.0.1:8080/v1","apiKey":"sk-local","model":"llama"})");
  ASSERT_TRUE(app.invoke(
      "settings_update",
      R"({"settings":{"apiBase":"http://127.0.0.1:8081/v1","apiKey":"sk-2","model":"m2"}})"));
  const auto& edited = app.state().profiles->current()->find(id)->profile;
  EXPECT_EQ(edited.api_base, "http://127.0.0.1:8081/v1");
  EXPECT_EQ(edited.api_key, "sk-2");
  // settings_update changed only the active profile; the default profile keeps "test-key".
  EXPECT_EQ(app.state().profiles->current()->find("default")->profile.api_key, "test-key");

  // Deleting the active profile makes the first remaining one active; the last cannot go.
  EXPECT_EQ(compact(app.invoke("profile_delete", Json{{"profileId", id}}.dump())), "null");
  // The listing again shows the default profile as active.
  EXPECT_EQ(compact(app.invoke("profile_list", "{}")), "[" + first + "]");
  EXPECT_EQ(compact(app.invoke("profile_delete", R"({"profileId":"default"})")),
            "error: The last profile cannot be deleted; add another one first");
}

TEST(ProfileCommands, RefusesWhatCannotBeAProfile) {
  FakeModelService service;
  AppFixture app(service);
  // An existing "Router" profile, so the tests can rename onto it with different case.
  const std::string taken = create(app, {{"name", "Router"}, {"apiBase", "https://r.test/v1"}});
  struct Case {
    const char* why;
    std::string command;
    Json args;
    std::string error;
    ErrorKind kind;
  };
  const Json base = {{"apiBase", "https://x.test/v1"}};
  // Adds the extra fields to a profile that already has a valid base URL. Anything that is not an
  // object is ignored.
  auto with = [&](const Json& extra) {
    Json profile = base;
    if (extra.is_object()) profile.update(extra);
    return Json{{"profile", profile}};
  };
  // Name clashes are conflict, unknown ids are not_found, and every other refusal is
  // invalid_argument. models_list checks the profileId as well.
  const Case cases[] = {
      {"no name", "profile_create", with(Json::object()), "A profile needs a name",
       ErrorKind::invalid_argument},
      {"a blank name", "profile_create", with({{"name", " \t"}}), "A profile needs a name",
       ErrorKind::invalid_argument},
      {"no base URL", "profile_create", Json{{"profile", {{"name", "N"}}}},
       "A profile needs a base URL", ErrorKind::invalid_argument},
      {"not a web address", "profile_create",
       Json{{"profile", {{"name", "N"}, {"apiBase", "ftp://x"}}}},
       "The base URL `ftp://x` is not an http:// or https:// address.",
       ErrorKind::invalid_argument},
      {"names differ only in case", "profile_create", with({{"name", "router"}}),
       "A profile named `router` exists already", ErrorKind::conflict},
      {"a header the request sets itself", "profile_create",
       with({{"name", "N"}, {"headers", {{{"name", "Content-Type"}, {"value", "x"}}}}}),
       "The header `Content-Type` is set by Pavonix itself and cannot be given",
       ErrorKind::invalid_argument},
      {"a header given twice", "profile_create",
       with({{"name", "N"},
             {"headers", {{{"name", "X-A"}, {"value", "1"}}, {{"name", "x-a"}, {"value", "2"}}}}}),
       "The header `x-a` is given twice", ErrorKind::invalid_argument},
      {"a header name with a space", "profile_create",
       with({{"name", "N"}, {"headers", {{{"name", "X A"}, {"value", "1"}}}}}),
       "`X A` is not a header name", ErrorKind::invalid_argument},
      {"a line break that would smuggle in a header", "profile_create",
       with({{"name", "N"}, {"headers", {{{"name", "X-A"}, {"value", "1\r\nX-B: 2"}}}}}),
       "The value of the header `X-A` holds a line break or another control character",
       ErrorKind::invalid_argument},
      {"renamed onto a taken name", "profile_update",
       Json{{"profileId", "default"}, {"profile", {{"name", "ROUTER"}}}},
       "A profile named `ROUTER` exists already", ErrorKind::conflict},
      {"an unknown profile", "profile_update",
       Json{{"profileId", "nope"}, {"profile", {{"name", "x"}}}}, "No profile with id `nope`",
       ErrorKind::not_found},
      {"an unknown profile", "profile_activate", Json{{"profileId", "nope"}},
       "No profile with id `nope`", ErrorKind::not_found},
      {"an unknown profile", "profile_delete", Json{{"profileId", "nope"}},
       "No profile with id `nope`", ErrorKind::not_found},
      {"an unknown profile", "models_list", Json{{"profileId", "nope"}},
       "No profile with id `nope`", ErrorKind::not_found},
      {"the profile record missing", "profile_create", Json::object(),
       "invalid args `profile` for command `profile_create`: command profile_create missing "
       "required key profile",
       ErrorKind::invalid_argument},
  };
  // All cases share one fixture, so each case that was wrongly accepted would also show in the
  // count below.
  for (const auto& c : cases) {
    auto answer = app.invoke(c.command, c.args.dump());
    ASSERT_FALSE(answer) << c.why;
    EXPECT_EQ(answer.error().message, c.error) << c.why;
    EXPECT_EQ(answer.error().kind, c.kind) << c.why;
  }
  // Nothing refused was stored.
  auto list = app.invoke("profile_list", "{}");
  ASSERT_TRUE(list);
  // Only the default profile and "Router" remain, with "Router" second.
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1]["id"], taken);
}

TEST(ProfileCommands, KeysAndSecretHeadersStayOutOfTheDatabaseAndTheLog) {
  FakeModelService service;
  AppFixture app(service);
  LogCapture log;
  // A line logged at trace level must appear in the capture, so the absence checks below cannot
  // pass just because nothing was captured.
  spdlog::trace("capture check");
  const std::string key = "sk-profile-key-91d0c4";
  const std::string header = "hdr-secret-7a2b55";
  const std::string id = create(app, {{"name", "Hosted"},
                                      {"apiBase", "https://h.test/v1"},
                                      {"apiKey", key},
                                      {"headers",
                                       {{{"name", "Authorization"}, {"value", "Token " + header}},
                                        {{"name", "X-Team"}, {"value", "blue"}}}}});
  // The first profile keeps the entry it always had; the new one has its own entries.
  EXPECT_EQ(credential_entries(app.data_dir()),
            (std::vector<std::string>{"api_key", "profile:" + id + ":api_key",
                                      "profile:" + id + ":header:authorization"}));
  const std::string bytes = database_bytes(app.data_dir());
  // The profile's rows must be in these bytes; otherwise the two absence checks below would prove
  // nothing.
  EXPECT_NE(bytes.find("X-Team"), std::string::npos) << "the check can see the profile's rows";
  EXPECT_EQ(bytes.find(key), std::string::npos);
  EXPECT_EQ(bytes.find(header), std::string::npos);

  // Removing the key and the secret header removes their entries; so does deleting.
  ASSERT_TRUE(app.invoke(
      "profile_update",
      Json{{"profileId", id}, {"profile", {{"apiKey", ""}, {"headers", Json::array()}}}}.dump()));
  EXPECT_EQ(credential_entries(app.data_dir()), (std::vector<std::string>{"api_key"}));
  ASSERT_TRUE(
      app.invoke("profile_update", Json{{"profileId", id}, {"profile", {{"apiKey", key}}}}.dump()));
  // The key is added again and then the profile is deleted, which must remove that entry as well.
  ASSERT_TRUE(app.invoke("profile_delete", Json{{"profileId", id}}.dump()));
  EXPECT_EQ(credential_entries(app.data_dir()), (std::vector<std::string>{"api_key"}));

  EXPECT_NE(log.text().find("capture check"), std::string::npos);
  EXPECT_EQ(log.text().find(key), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(header), std::string::npos) << log.text();
}

TEST(ProfileCommands, AProfileThatIsNotActiveIsCheckedWithItsOwnKeyAndHeaders) {
  FakeModelService active;
  FakeModelService other;
  other.set_models(ScriptedResponse::json(R"({"data":[{"id":"other-model"}]})"));
  other.enqueue(ScriptedResponse::json(R"({"choices":[{"message":{"content":"OK"}}]})"));
  AppFixture app(active);
  const std::string id = create(app, {{"name", "Other"},
                                      {"apiBase", other.base_url()},
                                      {"model", "other-model"},
                                      {"apiKey", "sk-other"},
                                      {"headers", {{{"name", "X-Org"}, {"value", "acme"}}}}});

  // The list is fetched from the profile's own service, with its own key, although another profile
  // is active.
  EXPECT_EQ(compact(app.invoke("models_list", Json{{"profileId", id}}.dump())),
            R"({"models":[{"id":"other-model"}]})");
  auto report = app.invoke("connection_test", Json{{"profileId", id}}.dump());
  ASSERT_TRUE(report) << compact(report);
  EXPECT_EQ((*report)["ok"], true) << compact(report);

  // The active profile's service is never contacted.
  EXPECT_TRUE(active.requests().empty());
  const auto requests = other.requests();
  ASSERT_EQ(requests.size(), 3u);  // the list twice, then the test question
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-other") << request.path;
    EXPECT_EQ(request.header("X-Org"), "acme") << request.path;
  }
  // The test question asks for the profile's model.
  EXPECT_EQ(request_json(requests[2])["model"], "other-model");
}

}  // namespace
}  // namespace pavonix::test
