// A small coverage-guided driver for fuzz targets written for libFuzzer's entry point.
//
// GCC cannot build our targets under libFuzzer or AFL++ here, but it can instrument code with
// -fsanitize-coverage=trace-pc: every basic block of the code under test then calls
// __sanitizer_cov_trace_pc(). The hook below folds each pair of consecutive blocks into an
// AFL-style edge map with bucketed hit counts. An input that reaches an edge, or an edge's hit
// count bucket, that no earlier input reached joins the corpus in memory and is written to the
// work directory. This file itself is built without that instrumentation, so only the code
// under test steers the search.
//
// Mutations: bit flips, byte changes (random, interesting values, small additions), inserted
// and erased ranges, ranges copied within the input, splices with other corpus entries, and
// dictionary tokens inserted or written over; one to sixteen of them stacked per input.
//
// An input that makes a sanitizer report (ASan, UBSan with -fno-sanitize-recover, an abort of
// a failed check) is written to the findings directory from the sanitizers' death callback;
// one that runs longer than the time limit is written there by a watchdog thread.
#include <dlfcn.h>
#include <sanitizer/common_interface_defs.h>

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

// ---- coverage ----

namespace {

constexpr std::size_t kMapBits = 16;
constexpr std::size_t kMapSize = std::size_t{1} << kMapBits;

alignas(64) std::uint8_t g_edges[kMapSize];
std::uintptr_t g_previous_block = 0;

}  // namespace

// Called at every basic block of instrumented code; keep it to a few instructions.
extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ULL) >> (64 - kMapBits);
  ++g_edges[block ^ g_previous_block];
  g_previous_block = block >> 1;  // so that A->B and B->A count apart
}

namespace {

// AFL's hit-count buckets: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+ each set one bit.
constexpr std::array<std::uint8_t, 256> make_buckets() {
  std::array<std::uint8_t, 256> buckets{};
  for (int n = 1; n < 256; ++n) {
    buckets[n] = n == 1    ? 1
                 : n == 2  ? 2
                 : n == 3  ? 4
                 : n < 8   ? 8
                 : n < 16  ? 16
                 : n < 32  ? 32
                 : n < 128 ? 64
                           : 128;
  }
  return buckets;
}
constexpr auto kBuckets = make_buckets();

// Every (edge, bucket) seen so far.
class CoverageMap {
 public:
  // Folds the run's edge map in; true when it reached something new. Clears the run's map.
  bool absorb() {
    bool fresh = false;
    auto* words = reinterpret_cast<std::uint64_t*>(g_edges);
    for (std::size_t w = 0; w < kMapSize / 8; ++w) {
      if (words[w] == 0) continue;
      for (std::size_t i = w * 8; i < w * 8 + 8; ++i) {
        const std::uint8_t bucket = kBuckets[g_edges[i]];
        if (bucket & ~seen_[i]) {
          if (seen_[i] == 0) ++edges_;
          seen_[i] |= bucket;
          fresh = true;
        }
      }
      words[w] = 0;
    }
    return fresh;
  }

  std::size_t edges() const { return edges_; }

 private:
  std::array<std::uint8_t, kMapSize> seen_{};
  std::size_t edges_ = 0;
};

// The (edge, bucket) pairs of the last run, for choosing a small covering corpus. Clears the
// run's map.
std::vector<std::uint32_t> take_features() {
  std::vector<std::uint32_t> features;
  for (std::size_t i = 0; i < kMapSize; ++i) {
    if (g_edges[i] == 0) continue;
    features.push_back(static_cast<std::uint32_t>(i << 8 | kBuckets[g_edges[i]]));
    g_edges[i] = 0;
  }
  return features;
}

// ---- what a finding needs ----

using Bytes = std::vector<std::uint8_t>;

struct Options {
  double seconds = 60;
  std::uint64_t max_runs = 0;  // 0: no limit
  std::vector<std::filesystem::path> corpus_dirs;
  std::optional<std::filesystem::path> work_dir;
  std::filesystem::path findings_dir = "fuzz-findings";
  std::optional<std::filesystem::path> dictionary;
  std::optional<std::filesystem::path> reduce_dir;
  std::size_t reduce_max = 40;
  std::size_t max_len = 4096;
  double timeout_seconds = 10;
  std::uint64_t seed = 0;
  std::vector<std::string> files;
};

struct State {
  const Options* options = nullptr;
  std::string name;  // the program's name, for messages
  const Bytes* current = nullptr;
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> runs{0};
  std::atomic<std::int64_t> run_started_ns{0};
  std::atomic<std::size_t> corpus_size{0};
  std::atomic<std::size_t> edges{0};
  std::chrono::steady_clock::time_point started;
};

State g_state;

std::uint64_t fnv1a(const Bytes& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ULL;
  return hash;
}

std::string hex_name(const Bytes& bytes) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fnv1a(bytes)));
  return text;
}

bool write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double elapsed_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_state.started).count();
}

// Processor time of the whole process; on a shared machine it says more than the clock.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void print_summary(int findings) {
  const double seconds = elapsed_seconds();
  const double cpu = cpu_seconds();
  const auto runs = static_cast<double>(g_state.runs.load());
  std::fprintf(stderr,
               "#summary target=%s execs=%.0f seconds=%.1f execs_per_second=%.0f cpu_seconds=%.1f "
               "execs_per_cpu_second=%.0f corpus=%zu edges=%zu findings=%d\n",
               g_state.name.c_str(), runs, seconds, seconds > 0 ? runs / seconds : 0.0, cpu,
               cpu > 0 ? runs / cpu : 0.0, g_state.corpus_size.load(), g_state.edges.load(),
               findings);
}

// Saves the input that was running; `kind` names the finding ("crash", "timeout").
void save_finding(const char* kind) {
  if (!g_state.running.load() || g_state.current == nullptr || g_state.options == nullptr) {
    std::fprintf(stderr, "#finding outside any input (for example a leak found at exit)\n");
    return;
  }
  const Bytes& input = *g_state.current;
  const auto path = g_state.options->findings_dir / (std::string(kind) + "-" + hex_name(input));
  if (write_file(path, input)) {
    std::fprintf(stderr, "#finding %s: %zu bytes saved to %s\n", kind, input.size(), path.c_str());
  } else {
    std::fprintf(stderr, "#finding %s: could not save the input to %s\n", kind, path.c_str());
  }
}

void on_death() {
  save_finding("crash");
  print_summary(1);
}

// GCC links UBSan's runtime apart from ASan's, each with its own copy of the death callback; the
// plain call reaches ASan's only.
void set_death_callbacks() {
  __sanitizer_set_death_callback(on_death);
  if (void* ubsan = dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
    using Setter = void (*)(void (*)());
    if (auto set = reinterpret_cast<Setter>(dlsym(ubsan, "__sanitizer_set_death_callback"))) {
      set(on_death);
    }
  }
}

// Ends the process when one input has run for longer than the time limit.
void watch_for_hangs(double limit_seconds) {
  std::thread([limit_seconds] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (!g_state.running.load()) continue;
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      const double ran =
          static_cast<double>(std::chrono::nanoseconds(now).count() - g_state.run_started_ns) / 1e9;
      if (ran > limit_seconds) {
        std::fprintf(stderr, "#timeout: one input ran for more than %.0f s\n", limit_seconds);
        save_finding("timeout");
        print_summary(1);
        std::_Exit(70);
      }
    }
  }).detach();
}

void run_one(const Bytes& input) {
  g_state.current = &input;
  g_state.run_started_ns =
      std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()).count();
  g_previous_block = 0;
  g_state.running = true;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_state.running = false;
  ++g_state.runs;
}

// ---- dictionary ----

// AFL/libFuzzer dictionary lines: `name="value"` or `"value"`, with \\, \" and \xNN escapes;
// `#` starts a comment.
std::vector<Bytes> read_dictionary(const std::filesystem::path& path) {
  std::vector<Bytes> tokens;
  std::ifstream in(path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto open = line.find('"');
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const auto close = line.rfind('"');
    if (open == std::string::npos || close == open) {
      std::fprintf(stderr, "%s:%d: not a dictionary entry\n", path.c_str(), number);
      continue;
    }
    Bytes token;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        token.push_back(static_cast<std::uint8_t>(line[i]));
      } else if (line[i + 1] == 'x' && i + 3 < close) {
        token.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        token.push_back(static_cast<std::uint8_t>(line[++i]));
      }
    }
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

// ---- mutations ----

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<Bytes> dictionary, std::size_t max_len)
      : random_(seed), dictionary_(std::move(dictionary)), max_len_(max_len) {}

  // A new input made from `input` (and sometimes `other`).
  Bytes mutate(const Bytes& input, const Bytes& other) {
    Bytes out = input;
    const int count = 1 << below(5);  // 1, 2, 4, 8 or 16 stacked changes
    for (int k = 0; k < count; ++k) mutate_once(out, other);
    if (out.size() > max_len_) out.resize(max_len_);
    return out;
  }

  std::size_t below(std::size_t n) { return n == 0 ? 0 : random_() % n; }

 private:
  void mutate_once(Bytes& out, const Bytes& other) {
    switch (below(12)) {
      case 0:  // flip one bit
        if (!out.empty()) out[below(out.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // a random byte
        if (!out.empty()) out[below(out.size())] = static_cast<std::uint8_t>(random_());
        break;
      case 2:  // an interesting byte
        if (!out.empty()) out[below(out.size())] = interesting_byte();
        break;
      case 3:  // a small step up or down
        if (!out.empty()) {
          out[below(out.size())] +=
              static_cast<std::uint8_t>(below(2) ? 1 + below(4) : -1 - below(4));
        }
        break;
      case 4:  // insert random or repeated bytes
        insert_bytes(out);
        break;
      case 5:  // erase a range
        if (!out.empty()) {
          const std::size_t at = below(out.size());
          const std::size_t n = 1 + below(std::min<std::size_t>(out.size() - at, 16));
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                    out.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 6:  // copy a range of the input elsewhere in it
        copy_within(out);
        break;
      case 7:  // splice: this input's start with the other's end
        if (!other.empty()) {
          const std::size_t keep = below(out.size() + 1);
          const std::size_t from = below(other.size());
          out.resize(keep);
          out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      case 8:  // insert a piece of the other input
        if (!other.empty()) {
          const std::size_t from = below(other.size());
          const std::size_t n = 1 + below(std::min<std::size_t>(other.size() - from, 64));
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(below(out.size() + 1)),
                     other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + n));
        }
        break;
      case 9:
      case 10:  // insert a dictionary token
        if (!dictionary_.empty()) {
          const Bytes& token = dictionary_[below(dictionary_.size())];
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(below(out.size() + 1)),
                     token.begin(), token.end());
        }
        break;
      default:  // write a dictionary token over the input
        if (!dictionary_.empty() && !out.empty()) {
          const Bytes& token = dictionary_[below(dictionary_.size())];
          const std::size_t at = below(out.size());
          const std::size_t n = std::min(token.size(), out.size() - at);
          std::copy_n(token.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
    }
  }

  std::uint8_t interesting_byte() {
    static constexpr std::uint8_t kValues[] = {0x00, 0x01, 0x0A, 0x0D, 0x1F, 0x20, 0x22, 0x5C,
                                               0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED,
                                               0xEF, 0xF0, 0xF4, 0xF5, 0xFF, '0',  '9',  '{',
                                               '}',  '[',  ']',  ':',  ',',  'e',  '-',  '.'};
    return kValues[below(std::size(kValues))];
  }

  void insert_bytes(Bytes& out) {
    const std::size_t at = below(out.size() + 1);
    const std::size_t n = 1 + below(8);
    Bytes bytes(n);
    if (below(2)) {
      std::fill(bytes.begin(), bytes.end(), interesting_byte());
    } else {
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random_());
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
  }

  void copy_within(Bytes& out) {
    if (out.empty()) return;
    const std::size_t from = below(out.size());
    const std::size_t n = 1 + below(std::min<std::size_t>(out.size() - from, 64));
    const Bytes piece(out.begin() + static_cast<std::ptrdiff_t>(from),
                      out.begin() + static_cast<std::ptrdiff_t>(from + n));
    const std::size_t to = below(out.size() + 1);
    if (below(2)) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(to), piece.begin(), piece.end());
    } else {
      const std::size_t m = std::min(piece.size(), out.size() - std::min(to, out.size()));
      std::copy_n(piece.begin(), m, out.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }

  std::mt19937_64 random_;
  std::vector<Bytes> dictionary_;
  std::size_t max_len_;
};

// ---- the corpus ----

std::vector<Bytes> read_dirs(const std::vector<std::filesystem::path>& dirs) {
  std::vector<Bytes> inputs;
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // the same order every run
    for (const auto& file : files) {
      if (auto bytes = read_file(file)) inputs.push_back(std::move(*bytes));
    }
  }
  return inputs;
}

std::vector<Bytes> read_seeds(const Options& options) {
  std::vector<std::filesystem::path> dirs = options.corpus_dirs;
  if (options.work_dir) dirs.push_back(*options.work_dir);
  std::vector<Bytes> seeds = read_dirs(dirs);
  if (seeds.empty()) seeds.emplace_back();  // start from the empty input
  return seeds;
}

int fuzz(const Options& options) {
  std::vector<Bytes> corpus;
  CoverageMap coverage;
  for (Bytes& seed : read_seeds(options)) {
    if (seed.size() > options.max_len) seed.resize(options.max_len);
    run_one(seed);
    coverage.absorb();
    corpus.push_back(std::move(seed));  // seeds stay even when they add nothing: splice material
  }
  g_state.corpus_size = corpus.size();
  g_state.edges = coverage.edges();
  std::fprintf(stderr, "#seeds %zu inputs, %zu edges\n", corpus.size(), coverage.edges());

  std::vector<Bytes> dictionary;
  if (options.dictionary) dictionary = read_dictionary(*options.dictionary);
  Mutator mutator(options.seed, std::move(dictionary), options.max_len);

  auto next_report = 10.0;
  while (true) {
    if (options.max_runs != 0 && g_state.runs >= options.max_runs) break;
    if ((g_state.runs & 255) == 0) {
      const double now = elapsed_seconds();
      if (now >= options.seconds) break;
      if (now >= next_report) {
        std::fprintf(stderr, "#%llu edges=%zu corpus=%zu execs/s=%.0f\n",
                     static_cast<unsigned long long>(g_state.runs.load()), coverage.edges(),
                     corpus.size(), static_cast<double>(g_state.runs) / now);
        next_report += 10.0;
      }
    }
    const Bytes& base = corpus[mutator.below(corpus.size())];
    const Bytes& other = corpus[mutator.below(corpus.size())];
    Bytes input = mutator.mutate(base, other);
    run_one(input);
    if (coverage.absorb()) {
      if (options.work_dir) write_file(*options.work_dir / hex_name(input), input);
      corpus.push_back(std::move(input));
      g_state.corpus_size = corpus.size();
      g_state.edges = coverage.edges();
    }
  }
  print_summary(0);
  return 0;
}

// What to add to the seeds: the inputs of the work directory that reach (edge, bucket) pairs the
// seeds of the corpus directories do not, by greedy set cover: the one adding the most first, the
// smaller on a tie, until nothing is added or `reduce_max` inputs are chosen.
int reduce(const Options& options) {
  std::vector<bool> covered(kMapSize << 8);
  for (const Bytes& seed : read_dirs(options.corpus_dirs)) {
    take_features();
    run_one(seed);
    for (auto f : take_features()) covered[f] = true;
  }
  std::vector<Bytes> found;
  if (options.work_dir) found = read_dirs({*options.work_dir});
  std::vector<std::vector<std::uint32_t>> features;
  for (const Bytes& input : found) {
    take_features();
    run_one(input);
    features.push_back(take_features());
  }
  std::vector<bool> chosen(found.size());
  std::size_t kept = 0;
  std::error_code ec;
  std::filesystem::create_directories(*options.reduce_dir, ec);
  while (kept < options.reduce_max) {
    std::size_t best = found.size();
    std::size_t best_gain = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (chosen[i]) continue;
      std::size_t gain = 0;
      for (auto f : features[i]) gain += covered[f] ? 0 : 1;
      if (gain > best_gain ||
          (gain == best_gain && gain > 0 && found[i].size() < found[best].size())) {
        best = i;
        best_gain = gain;
      }
    }
    if (best == found.size()) break;
    chosen[best] = true;
    for (auto f : features[best]) covered[f] = true;
    write_file(*options.reduce_dir / hex_name(found[best]), found[best]);
    ++kept;
  }
  std::fprintf(stderr, "#reduced: %zu of %zu found inputs add coverage to the seeds; in %s\n", kept,
               found.size(), options.reduce_dir->c_str());
  return 0;
}

int run_files(const Options& options) {
  for (const auto& file : options.files) {
    auto bytes = read_file(file);
    if (!bytes) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    std::fprintf(stderr, "running %s (%zu bytes)\n", file.c_str(), bytes->size());
    run_one(*bytes);
  }
  std::fprintf(stderr, "%zu inputs ran without a finding\n", options.files.size());
  return 0;
}

constexpr char kUsage[] =
    "usage: %s [options] [FILE...]\n"
    "  FILE...               run each file once (to reproduce a finding) and exit\n"
    "  --seconds=N           fuzz for N seconds (default 60)\n"
    "  --runs=N              stop after N executions\n"
    "  --corpus=DIR          seed inputs, read only (repeatable)\n"
    "  --work=DIR            inputs that reach new coverage are written here; read as seeds too\n"
    "  --findings=DIR        inputs that crash or hang are written here (default fuzz-findings)\n"
    "  --dict=FILE           dictionary of tokens (AFL/libFuzzer format)\n"
    "  --max-len=N           largest input made (default 4096)\n"
    "  --timeout=N           seconds one input may run (default 10)\n"
    "  --seed=N              random seed (default: from the clock)\n"
    "  --reduce=DIR          write to DIR the inputs of --work that add most coverage to the\n"
    "                        seeds of --corpus, and exit\n"
    "  --reduce-max=N        at most N inputs (default 40)\n";

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  options.seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    const std::string_view key = arg.substr(0, eq);
    const std::string value(eq == std::string_view::npos ? "" : arg.substr(eq + 1));
    if (!arg.starts_with("--")) {
      options.files.emplace_back(arg);
    } else if (key == "--seconds") {
      options.seconds = std::stod(value);
    } else if (key == "--runs") {
      options.max_runs = std::stoull(value);
    } else if (key == "--corpus") {
      options.corpus_dirs.emplace_back(value);
    } else if (key == "--work") {
      options.work_dir = value;
    } else if (key == "--findings") {
      options.findings_dir = value;
    } else if (key == "--dict") {
      options.dictionary = value;
    } else if (key == "--max-len") {
      options.max_len = std::stoull(value);
    } else if (key == "--timeout") {
      options.timeout_seconds = std::stod(value);
    } else if (key == "--seed") {
      options.seed = std::stoull(value);
    } else if (key == "--reduce") {
      options.reduce_dir = value;
    } else if (key == "--reduce-max") {
      options.reduce_max = std::stoull(value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

// Sanitizer defaults for fuzzing; ASAN_OPTIONS and UBSAN_OPTIONS still override them. An abort
// (a failed check) and a trap are findings too. A smaller quarantine than the usual 256 MB
// keeps freed memory on pages already touched: a third more executions per second, and inputs
// are small.
extern "C" const char* __asan_default_options() {
  return "handle_abort=1:handle_sigill=1:allocator_may_return_null=0:max_allocation_size_mb=2048:"
         "quarantine_size_mb=16";
}
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::optional<Options> options;
  try {
    options = parse_options(argc, argv);
  } catch (const std::exception&) {
    options.reset();
  }
  const std::string name = std::filesystem::path(argv[0]).filename();
  if (!options) {
    std::fprintf(stderr, kUsage, name.c_str());
    return 2;
  }
  g_state.options = &*options;
  g_state.name = name;
  g_state.started = std::chrono::steady_clock::now();
  set_death_callbacks();
  watch_for_hangs(options->timeout_seconds);
  if (!options->files.empty()) return run_files(*options);
  if (options->reduce_dir) return reduce(*options);
  return fuzz(*options);
}
