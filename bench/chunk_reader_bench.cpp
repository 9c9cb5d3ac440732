// Reading one streamed chunk: the single-pass reader against the document-based one, for the
// smallest chunk and for one as a hosted service sends it.
#include <benchmark/benchmark.h>

#include "ai/chunk_reader.hpp"

namespace {

using pavonix::ai::StreamChunk;

constexpr const char* kSmall = R"({"choices":[{"delta":{"content":"tok "}}]})";
constexpr const char* kHosted =
    R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":1718000000,)"
    R"("model":"gpt-4o-2024-08-06","system_fingerprint":"fp_1","choices":[{"index":0,)"
    R"("delta":{"content":" the"},"logprobs":null,"finish_reason":null}],"usage":null})";

void fast(benchmark::State& state, const char* text) {
  StreamChunk chunk;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pavonix::ai::read_stream_chunk_fast(text, chunk));
  }
}

void by_document(benchmark::State& state, const char* text) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(pavonix::ai::read_stream_chunk_by_document(text));
  }
}

BENCHMARK_CAPTURE(fast, small, kSmall);
BENCHMARK_CAPTURE(by_document, small, kSmall);
BENCHMARK_CAPTURE(fast, hosted, kHosted);
BENCHMARK_CAPTURE(by_document, hosted, kHosted);

}  // namespace

BENCHMARK_MAIN();
