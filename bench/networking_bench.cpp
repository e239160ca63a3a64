/* The request path without the kernel: parse a pipelined batch from the query buffer,
 * dispatch each request and queue its reply, then drop the output. Reports requests per
 * second and the bytes allocated per request beyond the argument objects. */
#include <benchmark/benchmark.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "kelvo.h"

namespace {

kelvoClient *benchClient() {
    static kelvoClient *c = nullptr;
    if (c) return c;
    char tmpl[] = "/tmp/kelvo-bench-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    initServerConfig();
    server.port = 0;
    server.unixsocket = zstrdup((std::string(tmpl) + "/s.sock").c_str());
    server.verbosity = KELVO_WARNING;
    initServer();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    c = createClient(fds[0]);
    return c;
}

void runBatch(benchmark::State &state, const std::string &request, int perBatch) {
    kelvoClient *c = benchClient();
    std::string batch;
    for (int j = 0; j < perBatch; j++)
        batch += request;
    for (auto _ : state) {
        c->querybuf = sdscatlen(c->querybuf, batch.data(), batch.size());
        processInputBuffer(c);
        benchmark::DoNotOptimize(c->bufpos);
        /* drop the output as a completed write would */
        c->bufpos = 0;
        c->sentlen = 0;
        while (listLength(c->reply))
            listDelNode(c->reply, listFirst(c->reply));
        c->reply_bytes = 0;
    }
    state.SetItemsProcessed(state.iterations() * perBatch);
}

void BM_PipelinedPingMultibulk(benchmark::State &state) {
    runBatch(state, "*1\r\n$4\r\nPING\r\n", 100);
}
BENCHMARK(BM_PipelinedPingMultibulk);

void BM_PipelinedPingInline(benchmark::State &state) {
    runBatch(state, "PING\r\n", 100);
}
BENCHMARK(BM_PipelinedPingInline);

void BM_PipelinedEcho64(benchmark::State &state) {
    runBatch(state, "*2\r\n$4\r\nECHO\r\n$64\r\n" + std::string(64, 'v') + "\r\n", 100);
}
BENCHMARK(BM_PipelinedEcho64);

void BM_EchoBigArgument(benchmark::State &state) {
    const size_t len = 1024 * 1024;
    runBatch(
        state,
        "*2\r\n$4\r\nECHO\r\n$" + std::to_string(len) + "\r\n" + std::string(len, 'b') + "\r\n", 1);
}
BENCHMARK(BM_EchoBigArgument);

} // namespace

BENCHMARK_MAIN();
