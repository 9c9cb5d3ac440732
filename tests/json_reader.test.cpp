/*
 * Tests of the JSON reading layer. read_json parses the text and hands its root to a record reader
 * such as read_pair. The reader takes typed members from an object view, and the first error it
 * meets becomes the call's result. The cases cover unknown keys being skipped, a second spelling
 * of a member counting as a duplicate, and null standing for an absent optional. They also check
 * that free-form values keep the last duplicate, that very deep nesting is refused, the u64 range,
 * and compact writing.
 */
#include "platform/json_reader.hpp"

#include <gtest/gtest.h>

namespace pavonix::platform {
namespace {

struct Pair {
  std::string name;
  std::optional<std::string> note;
};

// Each PAVONIX_TRY returns early with its error, so a record fails on its first bad member. "nom"
// is accepted as a second spelling of `name`, and the string given to object() names the expected
// type in a type error.
Result<Pair> read_pair(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct Pair"));
  Pair pair;
  pair.name = PAVONIX_TRY(obj.required_string("name", {"nom"}));
  pair.note = PAVONIX_TRY(obj.optional_string("note"));
  return pair;
}

TEST(JsonReader, ReadsRecordAndSkipsUnknownKeys) {
  // The unknown key "other" appears twice and is still accepted, so duplicates are refused only
  // among the members the reader asks for.
  auto pair = read_json(R"( {"name":"a","other":[1,{"x":2}],"other":3} )", read_pair);
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(pair->name, "a");
  EXPECT_FALSE(pair->note);
}

TEST(JsonReader, RefusesMalformedRecords) {
  struct Case {
    const char* text;
    const char* message;  // expected part of the error
  };
  const Case cases[] = {
      {R"({"note":"n"})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      // both accepted spellings of one member count as a duplicate
      {R"({"name":"a","nom":"b"})", "duplicate field `name`"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"a","note":true})", "invalid type: boolean `true`, expected a string"},
      {R"([1])", "invalid type: sequence, expected struct Pair"},
      {R"({"name":"a"} x)", "syntax error"},
      {R"()", "syntax error"},
  };
  // Every case must fail, but its message only has to contain the expected part, so added context
  // around that part does not break the test.
  for (const auto& c : cases) {
    auto pair = read_json(c.text, read_pair);
    ASSERT_FALSE(pair) << c.text;
    EXPECT_NE(pair.error().message.find(c.message), std::string::npos)
        << c.text << " -> " << pair.error().message;
  }
}

TEST(JsonReader, NullOptionalIsAbsent) {
  auto pair = read_json(R"({"name":"a","note":null})", read_pair);
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->note);
}

TEST(JsonReader, DuplicatesInsideFreeFormValuesKeepTheLast) {
  auto doc = JsonDocument::parse(R"({"p":{"k":1,"k":2}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value()["p"]["k"], 2);
  // ...but a record read at that place refuses them.
  auto obj = doc->root().object("struct Outer");
  ASSERT_TRUE(obj);
  auto inner = obj->required("p");
  ASSERT_TRUE(inner);
  auto inner_obj = inner->object("struct Inner");
  ASSERT_TRUE(inner_obj);
  auto k = inner_obj->required("k");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message, "duplicate field `k`");
}

TEST(JsonReader, DeepNestingIsRefusedNotCrashed) {
  // 100000 opening brackets and no closing ones: the parse must return an error instead of
  // recursing until the stack runs out.
  std::string deep(100000, '[');
  auto doc = JsonDocument::parse(deep);
  ASSERT_FALSE(doc);
}

TEST(JsonReader, U64Rules) {
  EXPECT_EQ(*JsonDocument::parse("7")->root().u64(), 7u);
  // A negative integer is the wrong value for u64, while a fraction is the wrong type; the two
  // errors are worded differently.
  EXPECT_EQ(JsonDocument::parse("-1")->root().u64().error().message,
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(JsonDocument::parse("1.5")->root().u64().error().message,
            "invalid type: floating point `1.5`, expected u64");
}

// The byte 0xff is not valid UTF-8 and must be replaced in the output. The second check shows that
// compact output drops the spaces and orders the keys.
TEST(JsonReader, CompactWritingReplacesBadUtf8) {
  Json value = std::string("a\xff");
  EXPECT_EQ(to_compact(value), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(to_compact(Json::parse(R"({"b":1,"a":[1, 2]})")), R"({"a":[1,2],"b":1})");
}

}  // namespace
}  // namespace pavonix::platform
