// The redactor over a guest's output: 50 MB of base64 text (the worst case for a search keyed on
// letters and digits) and of log-like lines, with the forms of three secrets, beside one plain copy
// of the same text (what any pass over the output costs at least).
//
//   build/bench/redact_bench
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "kernel/secrets/redactor.hpp"

namespace {

using orinth::Redactor;

const Redactor& three_secrets() {
    static const Redactor redactor(std::vector<Redactor::Secret>{
        {"GITHUB_TOKEN", "ghp_16C7e42F292c6912E7710c838347Ae178B4a"},
        {"SLACK_URL", "https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX"},
        {"DB_PASSWORD", "correct horse battery staple"}});
    return redactor;
}

std::string base64_text(std::size_t bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937_64 random(7);
    std::string text(bytes, 'A');
    for (std::size_t i = 0; i < bytes; ++i) text[i] = (i % 77 == 76) ? '\n' : alphabet[random() & 63];
    return text;
}

std::string log_text(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 128);
    for (int i = 0; text.size() < bytes; ++i)
        text += "2027-01-02T21:00:00Z INFO request " + std::to_string(i) + " GET /api/v1/items?page=" +
                std::to_string(i % 97) + " status=200 bytes=" + std::to_string(i * 31 % 100000) + "\n";
    return text;
}

void redact(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        std::string copy = text;
        benchmark::DoNotOptimize(three_secrets().redact(copy));
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void copy_only(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        std::string copy = text;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr std::size_t fifty_mb = 50u << 20;

void BM_RedactBase64(benchmark::State& state) {
    static const std::string text = base64_text(fifty_mb);
    redact(state, text);
}
void BM_CopyBase64(benchmark::State& state) {
    static const std::string text = base64_text(fifty_mb);
    copy_only(state, text);
}
void BM_RedactLogLines(benchmark::State& state) {
    static const std::string text = log_text(fifty_mb);
    redact(state, text);
}
void BM_CopyLogLines(benchmark::State& state) {
    static const std::string text = log_text(fifty_mb);
    copy_only(state, text);
}

BENCHMARK(BM_RedactBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactLogLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyLogLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
