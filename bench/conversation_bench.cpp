// Finding conversations again in a large history, through the command table:
//   1. a database of 10,000 conversations and 200,000 messages (generated texts with a natural
//      word distribution: questions, longer answers with code, tool calls and their results),
//      stored at the schema before the search index, then opened once, which builds the index
//      (a one-off cost, printed);
//   2. `conversation_list {"limit":50}`: the first page and one deep in the list;
//   3. `conversation_search` of a common word, a less common one and a prefix;
//   4. browser mode's start-up to the first command answered: `pavonix serve` started as a
//      process on that database and on an empty one, timed from the start to the answer of
//      `app_status` (the page's first command), and of `conversation_list {"limit":50}` (the
//      panel's first page).
// Each figure is the median of the rounds; command times are given as wall-clock time and as the
// CPU time of the calling thread, which the load of other processes does not inflate.
//
//   pavonix_conversation_bench [--rounds R] [--conversations N] [--keep DIR]
//
// --keep DIR builds the database in DIR (which must not exist yet) and leaves it there, for
// looking at query plans with the sqlite3 shell.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "platform/json_reader.hpp"
#include "startup.hpp"
#include "storage/db.hpp"
#include "support/child_process.hpp"
#include "support/loopback_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace pavonix;
using Clock = std::chrono::steady_clock;

// The number of messages in each conversation. build_history fills every conversation to exactly
// this count, and the printed message total is the conversation count times this number.
constexpr int kMessagesPerConversation = 20;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "conversation bench: {}\n", why);
  std::exit(1);
}

// Moves the value out of a successful result. On failure it aborts, naming the step and the error
// message.
template <class T>
T check(Result<T> result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().message));
  return std::move(*result);
}

// The same check for results that carry no value.
void check(Result<void> result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().message));
}

// Words in a rough order of frequency; the generator draws them with Zipf's law, as natural
// text has them.
const std::vector<std::string_view> kWords = {
    "the",        "to",          "and",       "a",          "of",         "is",         "in",
    "it",         "you",         "that",      "for",        "this",       "with",       "on",
    "can",        "be",          "are",       "i",          "as",         "not",        "if",
    "or",         "your",        "have",      "from",       "but",        "an",         "at",
    "will",       "by",          "do",        "we",         "so",         "what",       "how",
    "use",        "file",        "all",       "one",        "there",      "which",      "when",
    "then",       "should",      "would",     "like",       "could",      "need",       "make",
    "more",       "about",       "here",      "other",      "some",       "just",       "into",
    "function",   "code",        "data",      "time",       "also",       "example",    "first",
    "new",        "way",         "only",      "value",      "error",      "run",        "list",
    "each",       "because",     "want",      "after",      "work",       "set",        "name",
    "line",       "check",       "command",   "using",      "output",     "string",     "test",
    "server",     "project",     "version",   "change",     "result",     "return",     "user",
    "problem",    "number",      "directory", "read",       "write",      "call",       "memory",
    "build",      "table",       "query",     "database",   "python",     "script",     "loop",
    "type",       "class",       "method",    "object",     "array",      "key",        "path",
    "config",     "option",      "default",   "request",    "response",   "network",    "port",
    "install",    "package",     "library",   "module",     "import",     "export",     "update",
    "delete",     "create",      "copy",      "move",       "open",       "close",      "start",
    "stop",       "process",     "thread",    "task",       "job",        "queue",      "cache",
    "index",      "search",      "sort",      "filter",     "map",        "reduce",     "merge",
    "split",      "join",        "parse",     "format",     "print",      "log",        "debug",
    "warning",    "fail",        "success",   "issue",      "fix",        "bug",        "feature",
    "branch",     "commit",      "review",    "deploy",     "release",    "plan",       "trip",
    "hotel",      "flight",      "train",     "city",       "museum",     "restaurant", "dinner",
    "recipe",     "oven",        "flour",     "sugar",      "butter",     "garlic",     "onion",
    "tomato",     "pasta",       "rice",      "soup",       "salad",      "bread",      "weather",
    "rain",       "sunny",       "weekend",   "morning",    "evening",    "meeting",    "email",
    "letter",     "report",      "budget",    "invoice",    "price",      "cost",       "market",
    "customer",   "team",        "manager",   "schedule",   "deadline",   "holiday",    "garden",
    "plant",      "tree",        "flower",    "water",      "light",      "music",      "guitar",
    "piano",      "song",        "book",      "chapter",    "story",      "poem",       "essay",
    "summary",    "translate",   "french",    "german",     "spanish",    "english",    "grammar",
    "sentence",   "paragraph",   "math",      "equation",   "matrix",     "vector",     "integral",
    "derivative", "probability", "graph",     "kubernetes", "docker",     "container",  "linux",
    "kernel",     "shell",       "bash",      "terminal",   "permission", "owner",      "group",
    "disk",       "usage",       "backup",    "archive",    "compress",   "download",   "upload",
    "browser",    "page",        "style",     "layout",     "button",     "click",      "window",
    "screen",     "keyboard",    "mouse",     "battery",    "charger",    "phone",      "camera",
    "photo",      "video",       "audio",     "volume",     "heron",      "quartz",     "zephyr",
    "obsidian",   "lantern",     "marble",    "violet",     "harbor"};

// Seeded with std::mt19937, so a given seed gives the same texts on the same standard library.
// Words are drawn with weight 1/rank: "the" has weight 1, "to" 0.5, and the tenth word, "that",
// 0.1, so "the" comes about ten times as often as "that".
class TextGenerator {
 public:
  explicit TextGenerator(unsigned seed) : rng_(seed) {
    std::vector<double> weights;
    for (std::size_t rank = 1; rank <= kWords.size(); ++rank) weights.push_back(1.0 / rank);
    word_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  // Both ends are included: between(0, 4) has five outcomes.
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  std::string sentence() {
    std::string text;
    // Each sentence has 5 to 18 words. A comma goes before the 7th and the 14th word (i equal to 6
    // and 13). A sentence ends with "?" one time in five.
    const int words = between(5, 18);
    for (int i = 0; i < words; ++i) {
      std::string word(kWords[word_(rng_)]);
      // The cast to unsigned char keeps toupper's argument within its defined range.
      if (i == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      if (i > 0) text += i % 7 == 6 ? ", " : " ";
      text += word;
    }
    return text + (between(0, 4) == 0 ? "?" : ".");
  }

  std::string sentences(int low, int high) {
    std::string text;
    // The count n is drawn once, when the loop starts, and the sentences are joined by single
    // spaces.
    for (int n = between(low, high), i = 0; i < n; ++i) text += (i ? " " : "") + sentence();
    return text;
  }

  std::string question() { return sentences(1, 3); }

  std::string answer() {
    std::string text = sentences(2, 5);
    // One answer in three gets a Python code block built from three drawn words.
    if (between(0, 2) == 0) {
      text += fmt::format("\n\n```python\nfor {} in {}:\n    print({})\n```\n\n", word(), word(),
                          word());
    } else {
      text += "\n\n";
    }
    return text + sentences(1, 4);
  }

  // Three to ten lines in the shape of ls -l output. Sizes are right-aligned to width 6, and names
  // are two drawn words.
  std::string tool_output() {
    std::string text;
    for (int n = between(3, 10), i = 0; i < n; ++i) {
      text += fmt::format("-rw-r--r-- 1 user user {:>6} {}_{}.txt\n", between(10, 99999), word(),
                          word());
    }
    return text;
  }

  std::string word() { return std::string(kWords[word_(rng_)]); }

 private:
  std::mt19937 rng_;
  std::discrete_distribution<std::size_t> word_;
};

// Formats seconds since the epoch as UTC in "YYYY-MM-DD HH:MM:SS" form, the text stored in the
// time columns.
std::string time_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

// The schema as it was before the search index, filled in one transaction.
void build_history(const std::filesystem::path& dir, int conversations) {
  std::filesystem::create_directories(dir);
  auto pool = check(storage::Pool::open(dir / "pavonix.db"), "open");
  const auto& all = storage::migrations();
  // Runs only the first two migrations, so the tables exist without the search index. The first
  // start_up later runs the rest and builds the index.
  check(
      storage::run_migrations(*pool, std::vector<storage::Migration>(all.begin(), all.begin() + 2)),
      "migrations 1 and 2");
  // A fixed seed, so every run builds the same history.
  TextGenerator text(7);
  // All inserts go into one transaction and are committed together at the end.
  auto tx = check(pool->begin(), "begin");
  const std::int64_t year_start = 1'704'067'200;  // 2024-01-01
  for (int c = 0; c < conversations; ++c) {
    // Zero-padded ids, such as conv-00042, sort as text in numeric order for up to 100,000
    // conversations.
    const std::string id = fmt::format("conv-{:05}", c);
    // Each conversation starts at a random second within 365 days of year_start.
    std::int64_t at = year_start + text.between(0, 365 * 24 * 3600);
    const std::string created = time_text(at);
    int stored = 0;
    auto message = [&](const char* role, const std::optional<std::string>& content,
                       const std::optional<std::string>& calls,
                       const std::optional<std::string>& call_id) {
      // Each message moves the clock forward 2 to 90 seconds, so messages in a conversation have
      // strictly increasing times. Their ids run from -m00 to -m19.
      at += text.between(2, 90);
      const std::string message_id = fmt::format("{}-m{:02}", id, stored++);
      const std::string when = time_text(at);
      check(tx.execute("INSERT INTO messages (id, conversation_id, role, content, tool_calls_json, "
                       "tool_call_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       {message_id, id, role, content, calls, call_id, when}),
            "insert message");
    };
    check(tx.execute("INSERT INTO conversations (id, mode, created_at, updated_at) VALUES (?, "
                     "'chat', ?, ?)",
                     {id, created, created}),
          "insert conversation");
    while (stored < kMessagesPerConversation) {
      message("user", text.question(), std::nullopt, std::nullopt);
      // One round in four adds a tool call and its result. This happens only when both, plus the
      // answer after them, still fit in the count. Rounds therefore add 2 or 4 messages and end
      // exactly at 20.
      if (stored + 4 <= kMessagesPerConversation && text.between(0, 3) == 0) {
        const std::string call_id = fmt::format("call_{}_{}", c, stored);
        // The doubled braces are fmt escapes. The call's arguments are a JSON string holding
        // escaped JSON, and the tool message carries the same call id.
        const std::string calls = fmt::format(
            R"([{{"id":"{}","type":"function","function":{{"name":"run_command","arguments":"{{\"command\":\"ls -l {}\"}}"}}}}])",
            call_id, text.word());
        message("assistant", std::nullopt, calls, std::nullopt);
        message("tool", text.tool_output(), std::nullopt, call_id);
      }
      if (stored < kMessagesPerConversation) {
        message("assistant", text.answer(), std::nullopt, std::nullopt);
      }
    }
    check(tx.execute("UPDATE conversations SET updated_at = ? WHERE id = ?", {time_text(at), id}),
          "touch conversation");
  }
  check(tx.commit(), "commit");
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Every channel request fails, so a command that wants an event channel errors and invoke aborts.
// The bench only runs commands that need none.
class NoChannels final : public commands::ChannelFactory {
 public:
  Result<std::shared_ptr<ai::EventChannel>> open(const platform::JsonValue&) override {
    return fail("no channels in this benchmark");
  }
};

// Runs a command with its arguments as text and aborts on error, printing both command and
// arguments.
platform::OrderedJson invoke(AppState& state, const std::string& command, const std::string& args) {
  NoChannels channels;
  auto answer = commands::invoke(state, command, std::string_view(args), channels);
  if (!answer) die(fmt::format("{} {}: {}", command, args, answer.error().message));
  return *answer;
}

// Counts only the calling thread's CPU time; time spent by other threads is not included. For
// example, 2 s and 500,000,000 ns give 2500 ms.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Wall-clock time and the CPU time of the calling thread: on a shared machine the first grows
// with the load of others, the second is what the work costs.
struct Timing {
  double wall_ms;
  double cpu_ms;
};

// Median times of one command, after one warm-up call.
Timing time_command(AppState& state, const std::string& command, const std::string& args,
                    int rounds, std::size_t* answer_size = nullptr) {
  auto first = invoke(state, command, args);
  if (answer_size) *answer_size = first.size();
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    invoke(state, command, args);
    cpu.push_back(thread_cpu_ms() - cpu_start);
    wall.push_back(ms_since(start));
  }
  return {median(wall), median(cpu)};
}

// `pavonix serve` started on `dir`, timed from the start of the process to the whole answer of
// its first command; the process is stopped after each round, so every round starts cold.
constexpr std::string_view kToken = "bench-token";

double serve_to_first_answer(const std::filesystem::path& dir, const std::string& command,
                             const std::string& args) {
  // The clock starts before the process is spawned, so process start, start-up, listening and the
  // request are all counted.
  auto start = Clock::now();
  // Port 0 leaves the choice of port to the system; the process prints the port it got.
  test::ChildProcess serve({PAVONIX_PROGRAM, "--data-dir", dir.string(), "serve", "--port", "0",
                            "--token", std::string(kToken)},
                           {{"PAVONIX_CREDENTIAL_STORE", "file"}, {"PAVONIX_LOG", "error"}});
  const std::string prefix = "Pavonix is serving on http://127.0.0.1:";
  int port = 0;
  // Reads output lines until the announcement. If the output ends first, port stays 0 and the
  // bench aborts.
  while (auto line = serve.read_line()) {
    if (line->starts_with(prefix)) {
      // std::stoi reads the leading digits and stops at the first non-digit after the port.
      port = std::stoi(line->substr(prefix.size()));
      break;
    }
  }
  if (port == 0) die("pavonix serve did not start");
  test::LoopbackSocket socket(port);
  // Needs the whole response, read until the connection closes within 30 seconds, with status 200.
  if (!socket.send(test::invoke_request(command, kToken, args)) ||
      !socket.read_to_close(std::chrono::seconds(30)) || socket.status() != 200) {
    die(fmt::format("pavonix serve did not answer {}", command));
  }
  return ms_since(start);
}

// Counts the matches directly in the full-text table. The double quotes make the word a quoted
// string in the MATCH query rather than query syntax.
std::int64_t count_matches(storage::Pool& pool, const std::string& word) {
  return check(pool.fetch_one<std::int64_t>(
                   "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?",
                   {"\"" + word + "\""}, [](const storage::Row& r) { return r.integer(0); }),
               "count matches");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 31;
  int conversations = 10'000;
  std::optional<std::filesystem::path> keep;
  // As in the other benches, a flag counts only when followed by a value. Bad numbers become 1.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--conversations") == 0) {
      conversations = std::max(1, std::atoi(argv[i + 1]));
    }
    if (std::strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
  }
  spdlog::set_level(spdlog::level::warn);
  setenv("PAVONIX_CREDENTIAL_STORE", "file", 1);
  test::TempDir tmp;
  // With --keep the large database is built in the given folder; otherwise it is built in the
  // temporary directory.
  const auto big = keep ? *keep : tmp / "big";
  const auto empty = tmp / "empty";
  // Checked before anything is built, so an existing folder is never written into.
  if (keep && std::filesystem::exists(*keep)) die("--keep wants a folder that does not exist yet");

  auto start = Clock::now();
  build_history(big, conversations);
  fmt::print("history: {} conversations, {} messages stored in {:.1f} s\n", conversations,
             conversations * kMessagesPerConversation, ms_since(start) / 1000);
  start = Clock::now();
  // The first start-up on the large history runs the remaining migrations, including the index
  // build, and is timed once.
  auto state = check(start_up(big.string()), "first start-up");
  fmt::print("first start-up, which builds the search index: {:.1f} s (once)\n",
             ms_since(start) / 1000);
  // Start-up also runs once on the empty folder before any serve round uses it; the returned state
  // is dropped at once.
  check(start_up(empty.string()), "empty start-up");

  std::size_t page_size = 0;
  const auto first_page =
      time_command(*state, "conversation_list", R"({"limit":50})", rounds, &page_size);
  // The conversation halfway through, such as "conv-05000" for 10,000, quoted as a JSON string for
  // the "before" argument.
  const std::string deep_id = fmt::format("\"conv-{:05}\"", conversations / 2);
  const auto deep_page = time_command(
      *state, "conversation_list", fmt::format(R"({{"limit":50,"before":{}}})", deep_id), rounds);
  fmt::print("\nconversation_list, median of {} rounds (wall clock / CPU time):\n", rounds);
  fmt::print("  first page (limit 50, {} items): {:8.3f} / {:8.3f} ms (target under 20 ms)\n",
             page_size, first_page.wall_ms, first_page.cpu_ms);
  fmt::print("  a page in the middle:              {:8.3f} / {:8.3f} ms\n", deep_page.wall_ms,
             deep_page.cpu_ms);

  fmt::print("\nconversation_search (limit 50), median of {} rounds (wall clock / CPU time):\n",
             rounds);
  for (const auto& [query, label] :
       {std::pair{"code", "common word"}, std::pair{"the", "very common word"},
        std::pair{"heron", "rare word"}, std::pair{"docker container", "two words"},
        std::pair{"data*", "prefix"}}) {
    std::size_t hits = 0;
    const auto timing = time_command(*state, "conversation_search",
                                     fmt::format(R"({{"query":"{}"}})", query), rounds, &hits);
    const std::string word(query);
    // The direct count is shown only for single plain words; queries with "*" or a space skip it.
    const std::string matches =
        word.find_first_of("* ") != std::string::npos
            ? ""
            : fmt::format(", the word is in {} messages", count_matches(*state->db, word));
    fmt::print("  {:<17} {:<17} {:8.3f} / {:8.3f} ms ({} hits{}){}\n", label, query, timing.wall_ms,
               timing.cpu_ms, hits, matches,
               label == std::string_view("common word") ? " (target under 30 ms)" : "");
  }
  // Releases this process's AppState before the serve processes start on the same folder.
  state.reset();

  fmt::print("\nbrowser mode, start-up to the first command answered, median of {} rounds:\n",
             rounds);
  for (const auto& [command, args] :
       {std::pair{"app_status", "{}"}, std::pair{"conversation_list", R"({"limit":50})"}}) {
    // Interleaved, so that drift in the machine's load hits both alike.
    std::vector<double> big_times;
    std::vector<double> empty_times;
    // One untimed run on each database first, so the first timed round is not the only one paying
    // first-use costs.
    serve_to_first_answer(big, command, args);
    serve_to_first_answer(empty, command, args);
    for (int r = 0; r < rounds; ++r) {
      big_times.push_back(serve_to_first_answer(big, command, args));
      empty_times.push_back(serve_to_first_answer(empty, command, args));
    }
    const double big_ms = median(big_times);
    const double empty_ms = median(empty_times);
    // The ratio compares the large database with the empty one, e.g. 66 ms against 60 ms gives
    // 1.10.
    fmt::print(
        "  {} {}: empty database {:.1f} ms, large database {:.1f} ms, ratio {:.2f} "
        "(target under 1.20)\n",
        command, args, empty_ms, big_ms, big_ms / empty_ms);
  }
  return 0;
}
