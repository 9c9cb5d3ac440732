#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ai/conversation.hpp"

namespace pavonix::ai {
namespace {

// The chat engine's limit.
constexpr std::size_t kLimit = 50;

// A context with the system message and `count` further user messages "m0", "m1", ...,
// appended directly the way stored history is loaded (without trimming).
ConversationContext context_with(std::size_t count, std::size_t max_messages = kLimit) {
  ConversationContext context("sys", max_messages);
  for (std::size_t i = 0; i < count; ++i) {
    context.messages.push_back(ChatMessage::user("m" + std::to_string(i)));
  }
  return context;
}

TEST(ConversationContext, StartsWithTheSystemMessageOnly) {
  ConversationContext context("You are helpful.", kLimit);
  EXPECT_EQ(context.max_messages, kLimit);
  ASSERT_EQ(context.messages.size(), 1u);
  EXPECT_EQ(context.messages[0], (ChatMessage{"system", "You are helpful.", {}, {}}));
}

TEST(ConversationContext, AppendsMessagesOfTheirShapes) {
  ConversationContext context("sys", kLimit);
  const std::vector<ToolCall> calls = {{"c1", "function", {"ls", "{}"}}};
  context.add_user_message("hi");
  context.add_assistant_tool_calls(std::nullopt, calls);
  context.add_tool_result("c1", "a.txt");
  context.add_assistant_tool_calls("Checking.", {});
  context.add_assistant_message("Done.");
  const std::vector<ChatMessage> expected = {
      {"system", "sys", {}, {}},
      {"user", "hi", {}, {}},
      {"assistant", std::nullopt, calls, {}},
      {"tool", "a.txt", {}, "c1"},
      {"assistant", "Checking.", std::vector<ToolCall>{}, {}},
      {"assistant", "Done.", {}, {}},
  };
  EXPECT_EQ(context.messages, expected);
}

TEST(ConversationContext, UserAndAssistantMessagesTrimToTheLimit) {
  using Add = std::function<void(ConversationContext&)>;
  const std::pair<const char*, Add> adds[] = {
      {"user", [](ConversationContext& c) { c.add_user_message("new"); }},
      {"assistant", [](ConversationContext& c) { c.add_assistant_message("new"); }},
  };
  for (const auto& [name, add] : adds) {
    // 50 further messages after the append: left alone.
    auto full = context_with(kLimit - 1);
    add(full);
    ASSERT_EQ(full.messages.size(), kLimit + 1) << name;
    EXPECT_EQ(full.messages[1].content, "m0") << name;

    // 51 further messages after the append: the oldest one goes, the system message stays.
    auto over = context_with(kLimit);
    add(over);
    ASSERT_EQ(over.messages.size(), kLimit + 1) << name;
    EXPECT_EQ(over.messages[0].role, "system") << name;
    EXPECT_EQ(over.messages[0].content, "sys") << name;
    EXPECT_EQ(over.messages[1].content, "m1") << name;
    EXPECT_EQ(over.messages[kLimit - 1].content, "m49") << name;
    EXPECT_EQ(over.messages[kLimit].content, "new") << name;
  }
}

TEST(ConversationContext, LongLoadedHistoryIsTrimmedByTheNextUserMessage) {
  auto context = context_with(120);
  context.add_user_message("now");
  ASSERT_EQ(context.messages.size(), kLimit + 1);
  EXPECT_EQ(context.messages[0].content, "sys");
  EXPECT_EQ(context.messages[1].content, "m71");
  EXPECT_EQ(context.messages.back().content, "now");
}

TEST(ConversationContext, ToolRoundsNeverTrim) {
  auto context = context_with(kLimit);
  for (int round = 0; round < 3; ++round) {
    context.add_assistant_tool_calls(std::nullopt, {{"c", "function", {"ls", "{}"}}});
    context.add_tool_result("c", "ok");
  }
  EXPECT_EQ(context.messages.size(), kLimit + 1 + 6);

  // The next answer trims.
  context.add_assistant_message("answer");
  ASSERT_EQ(context.messages.size(), kLimit + 1);
  EXPECT_EQ(context.messages[1].role, "user");
  EXPECT_EQ(context.messages[1].content, "m7");

  // History m0..m47 and one tool round: 49 further user messages drop the 48 history messages
  // and the tool request; its result, now without the request, goes too.
  auto cut = context_with(kLimit - 2);
  cut.add_assistant_tool_calls(std::nullopt, {{"c", "function", {"ls", "{}"}}});
  cut.add_tool_result("c", "ok");
  for (std::size_t i = 0; i < kLimit - 1; ++i) cut.add_user_message("more");
  ASSERT_EQ(cut.messages.size(), kLimit);
  EXPECT_EQ(cut.messages[1].role, "user");
  EXPECT_EQ(cut.messages[1].content, "more");
}

// Messages written as letters: u user, a assistant answer, r assistant tool request, t tool
// result; each is told apart by its position in the list ("u0 r1 t2 a3").
std::vector<ChatMessage> conversation(std::string_view letters) {
  std::vector<ChatMessage> out;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const std::string text = std::string(1, letters[i]) + std::to_string(i);
    switch (letters[i]) {
      case 'u':
        out.push_back(ChatMessage::user(text));
        break;
      case 'a':
        out.push_back(ChatMessage::assistant(text));
        break;
      case 'r':
        out.push_back(ChatMessage{"assistant", text,
                                  std::vector<ToolCall>{{"c", "function", {"ls", "{}"}}},
                                  std::nullopt});
        break;
      default:
        out.push_back(ChatMessage{"tool", text, std::nullopt, "c"});
    }
  }
  return out;
}

std::string texts_after_the_first(const std::vector<ChatMessage>& messages) {
  std::string out;
  for (std::size_t i = 1; i < messages.size(); ++i)
    out += (i > 1 ? " " : "") + *messages[i].content;
  return out;
}

TEST(ConversationContext, WhatFollowsTheSystemMessageStartsAtAUserMessage) {
  struct Case {
    const char* why;
    const char* history;  // appended directly, as stored history is
    std::size_t limit;
    const char* kept;
  };
  const Case cases[] = {
      {"under the limit, opening with a tool result", "tuau", 50, "u1 a2 u3"},
      {"under the limit, opening with a whole round but no user message", "rtau", 50, "u3"},
      {"under the limit, opening with an answer", "auau", 50, "u1 a2 u3"},
      {"the count cut lands inside a round: its rest goes too", "urttaua", 5, "u5 a6"},
      {"the count cut lands on a tool request", "uarttau", 5, "u6"},
      {"the count cut lands on a user message: nothing more goes", "uauaua", 4, "u2 a3 u4 a5"},
      {"a whole round after the user message stays", "urtta", 50, "u0 r1 t2 t3 a4"},
      {"no user message at all: nothing after the system message", "rta", 50, ""},
  };
  for (const auto& c : cases) {
    ConversationContext context("sys", c.limit);
    for (auto& message : conversation(c.history)) context.messages.push_back(std::move(message));
    context.trim();
    EXPECT_EQ(context.messages.front().content, "sys") << c.why;
    EXPECT_EQ(texts_after_the_first(context.messages), c.kept) << c.why;
  }
}

TEST(ConversationContext, TheNextUserMessageRepairsLoadedHistory) {
  // Loaded history under the limit that opens mid-round, as a window of stored messages can.
  ConversationContext context("sys", kLimit);
  for (auto& message : conversation("ttauarta")) context.messages.push_back(std::move(message));
  context.add_user_message("now");
  EXPECT_EQ(texts_after_the_first(context.messages), "u3 a4 r5 t6 a7 now");
}

TEST(ConversationContext, RoundsCutShortInStoredHistoryAreMadeWhole) {
  struct Case {
    const char* why;
    const char* history;
    const char* kept;  // "?" stands for the unfinished-call result
  };
  const Case cases[] = {
      {"a request whose result was never stored, mid-history and last", "urauar",
       "u0 r1 ? a2 u3 a4 r5 ? now"},
      {"a result without its request right before it", "uauta", "u0 a1 u2 a4 now"},
      {"whole rounds are left as they are", "urtaurta", "u0 r1 t2 a3 u4 r5 t6 a7 now"},
  };
  for (const auto& c : cases) {
    ConversationContext context("sys", kLimit);
    for (auto& message : conversation(c.history)) context.messages.push_back(std::move(message));
    context.add_user_message("now");
    std::string kept = texts_after_the_first(context.messages);
    for (auto at = kept.find(kUnfinishedToolResult); at != std::string::npos;
         at = kept.find(kUnfinishedToolResult)) {
      kept.replace(at, kUnfinishedToolResult.size(), "?");
    }
    EXPECT_EQ(kept, c.kept) << c.why;
    for (std::size_t i = 0; i < context.messages.size(); ++i) {
      if (context.messages[i].content == kUnfinishedToolResult) {
        EXPECT_EQ(context.messages[i].tool_call_id, "c") << c.why;
      }
    }
  }
}

TEST(ConversationContext, TrimEdgeLimits) {
  // With no room, trimming keeps only the system message.
  ConversationContext none("sys", 0);
  none.add_user_message("a");
  ASSERT_EQ(none.messages.size(), 1u);
  EXPECT_EQ(none.messages[0].role, "system");
  none.add_tool_result("c", "r");
  none.trim();
  EXPECT_EQ(none.messages.size(), 1u);

  // A limit so large that "limit + 1" would overflow keeps everything.
  auto huge = context_with(3, SIZE_MAX);
  huge.trim();
  EXPECT_EQ(huge.messages.size(), 4u);

  // A list emptied by its owner stays empty rather than failing.
  ConversationContext emptied("sys", 0);
  emptied.messages.clear();
  emptied.trim();
  EXPECT_TRUE(emptied.messages.empty());
}

}  // namespace
}  // namespace pavonix::ai
