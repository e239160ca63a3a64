/* Hot helpers: integer text both ways, double text, glob matching and the snapshot checksum. */
#include "crc64.h"
#include "util.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

void BM_Ll2string(benchmark::State &state) {
    char buf[32];
    long long v = 1234567890123LL;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ll2string(buf, sizeof(buf), v));
        // The step varies the input between iterations while its length holds: v starts at 13
        // digits and needs over a billion steps to reach 14.
        v += 7919;
    }
}
BENCHMARK(BM_Ll2string);

void BM_String2ll(benchmark::State &state) {
    const char *text = "-1234567890123";
    size_t len = strlen(text);
    long long v;
    for (auto _ : state) {
        benchmark::DoNotOptimize(string2ll(text, len, &v));
        // Makes the compiler treat memory as observed here, so the parsed value stored in v counts
        // as used and not only the return value.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_String2ll);

void BM_D2string(benchmark::State &state) {
    char buf[64];
    // Argument 0 times a whole number and argument 1 a value with a fraction, reported as separate
    // runs.
    double v = state.range(0) ? 3.25 : 12345.0;
    for (auto _ : state)
        benchmark::DoNotOptimize(d2string(buf, sizeof(buf), v));
}
BENCHMARK(BM_D2string)->Arg(0)->Arg(1);

void BM_StringmatchKeyPattern(benchmark::State &state) {
    // Matches the whole key: the class takes "1", the first star "2345" and the last ":abcdef".
    const char *pattern = "user:[0-9]*:session*";
    const char *key = "user:12345:session:abcdef";
    for (auto _ : state)
        benchmark::DoNotOptimize(stringmatch(pattern, key, 0));
}
BENCHMARK(BM_StringmatchKeyPattern);

void BM_StringmatchManyStars(benchmark::State &state) {
    std::string pattern;
    for (int i = 0; i < 50; i++)
        pattern += "*a";
    // The subject holds only 'a', so this last 'b' can never match and the matcher has to exhaust
    // its search across 51 stars before failing.
    pattern += "*b";
    std::string s(static_cast<size_t>(state.range(0)), 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(
            stringmatchlen(pattern.data(), pattern.size(), s.data(), s.size(), 0));
}
BENCHMARK(BM_StringmatchManyStars)->Arg(1000)->Arg(100000);

void BM_Crc64(benchmark::State &state) {
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc64(0, data.data(), data.size()));
    // Total bytes let the library report throughput: 1000 iterations over 64 bytes count as 64000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc64)->Arg(64)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
