// Reading one streamed chunk: the single-pass reader against the document-based one, for the
// smallest chunk and for one as a hosted service sends it; the same for reasoning chunks, which
// should cost no more than text ones. Then whole answers through the stream decoder: plain
// text, reasoning in its own member, and reasoning in a think block at the start of the text.
#include <benchmark/benchmark.h>

#include <string>

#include "ai/chunk_reader.hpp"
#include "ai/stream_decoder.hpp"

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

// As reasoning models stream their thinking: the text in its own member, content null.
constexpr const char* kSmallReasoning = R"({"choices":[{"delta":{"reasoning_content":"tok "}}]})";
constexpr const char* kHostedReasoning =
    R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":1718000000,)"
    R"("model":"reasoner","system_fingerprint":"fp_1","choices":[{"index":0,)"
    R"("delta":{"content":null,"reasoning_content":" the"},"logprobs":null,)"
    R"("finish_reason":null}],"usage":null})";

BENCHMARK_CAPTURE(fast, small, kSmall);
BENCHMARK_CAPTURE(by_document, small, kSmall);
BENCHMARK_CAPTURE(fast, hosted, kHosted);
BENCHMARK_CAPTURE(by_document, hosted, kHosted);
BENCHMARK_CAPTURE(fast, small_reasoning, kSmallReasoning);
BENCHMARK_CAPTURE(fast, hosted_reasoning, kHostedReasoning);

// Writes each event as its JSON text into one reused buffer, as a window's channel does.
class WritingChannel : public pavonix::ai::EventChannel {
 public:
  bool send(const pavonix::ai::StreamEvent& event) override {
    text_.clear();
    pavonix::ai::append_json_text(text_, event);
    return true;
  }

 private:
  std::string text_;
};

constexpr int kAnswerChunks = 10'000;
constexpr std::size_t kNetworkPiece = 16 * 1024;

// An answer of kAnswerChunks lines of `chunk`, after `opening` lines.
std::string answer_body(const std::string& opening, const char* chunk) {
  std::string body = opening;
  for (int i = 0; i < kAnswerChunks; ++i) body += "data: " + std::string(chunk) + "\n\n";
  return body + "data: [DONE]\n\n";
}

void decode(benchmark::State& state, const std::string& body) {
  WritingChannel channel;
  for (auto _ : state) {
    pavonix::ai::StreamDecoder decoder(channel);
    for (std::size_t at = 0; at < body.size(); at += kNetworkPiece) {
      decoder.feed(std::string_view(body).substr(at, kNetworkPiece));
    }
    benchmark::DoNotOptimize(decoder.finish());
  }
  state.SetItemsProcessed(state.iterations() * kAnswerChunks);
}

const std::string kThinkOpening =
    std::string("data: ") + R"({"choices":[{"delta":{"content":"<think>"}}]})" + "\n\n";

BENCHMARK_CAPTURE(decode, text, answer_body("", kHosted));
BENCHMARK_CAPTURE(decode, reasoning, answer_body("", kHostedReasoning));
BENCHMARK_CAPTURE(decode, think_block, answer_body(kThinkOpening, kHosted));

}  // namespace

BENCHMARK_MAIN();
