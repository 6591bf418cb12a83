// JSON writer throughput: JSON-RPC answers written into one reused writer, as the RPC layer does.
// Counts heap allocations (malloc, calloc, realloc) inside the timed loop; in steady state there
// should be none, and the writer's buffer and size stay the same.
#include "jstr.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define BENCH_COUNT_ALLOCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_COUNT_ALLOCS 0
#endif
#endif
#ifndef BENCH_COUNT_ALLOCS
#define BENCH_COUNT_ALLOCS 1
#endif

static uint64_t alloc_calls;

#if BENCH_COUNT_ALLOCS
// Counting wrappers over the C library's allocator (it exports these entry points).
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

void *malloc(size_t n) {
    alloc_calls++;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
    alloc_calls++;
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
    alloc_calls++;
    return __libc_realloc(p, n);
}
}
#endif

namespace {

void write_answer(jstr *js, int64_t seq) {
    jstr_reset(js);
    jstr_opn_obj(js);
    jstr_akey_astr(js, "jsonrpc", 7, "2.0", 3);
    jstr_akey_ustr(js, "id", 2, "17", 2);
    jstr_akey(js, "result", 6);
    jstr_opn_obj(js);
    jstr_akey_astr(js, "service", 7, "bellhop", 7);
    jstr_akey_int(js, "uptime", 6, 86400123 + seq);
    jstr_akey_uint(js, "sent", 4, 1234567890123ULL);
    jstr_akey_dbl(js, "load", 4, 0.375);
    jstr_akey_bool(js, "enabled", 7, 1);
    jstr_akey_ustr(js, "status", 6, "queue \"main\" ok", 0);
    jstr_akey(js, "bots", 4);
    jstr_opn_arr(js);
    jstr_int(js, 1);
    jstr_int(js, 22);
    jstr_int(js, -333);
    jstr_cls_arr(js);
    jstr_cls_obj(js);
    jstr_cls_obj(js);
}

void report(benchmark::State &state, uint64_t allocs, uint64_t bytes, bool size_stable) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["allocs_per_iter"] =
        benchmark::Counter(double(allocs) / double(state.iterations() ? state.iterations() : 1));
    state.counters["size_stable"] = size_stable ? 1 : 0;
    if (!BENCH_COUNT_ALLOCS) state.SetLabel("allocation counting off (sanitizer build)");
}

struct Counts {
    uint64_t bytes = 0, allocs = 0;
};

// The timed loop: write(seq) once an iteration into js (seq counting from 0), returning the bytes
// it counts; the heap allocations it made are counted too.
template <class W> Counts timed_writes(benchmark::State &state, jstr *js, W write) {
    Counts n;
    int64_t seq = 0;
    for (auto _ : state) {
        uint64_t a0 = alloc_calls;
        uint64_t bytes = write(seq++);
        n.allocs += alloc_calls - a0;
        n.bytes += bytes;
        benchmark::DoNotOptimize(js->buf);
    }
    return n;
}

// Answers per second into a reused writer.
void BM_RpcAnswer(benchmark::State &state) {
    jstr js{};
    jstr_init(&js, 1024);
    write_answer(&js, 0);  // warm-up: the writer reaches its steady size
    char *buf = js.buf;
    uint64_t size = js.size;
    Counts n = timed_writes(state, &js, [&](int64_t seq) {
        write_answer(&js, seq);
        return js.len;
    });
    report(state, n.allocs, n.bytes, js.buf == buf && js.size == size);
    jstr_free(&js);
}
BENCHMARK(BM_RpcAnswer);

// The same answer starting from a zeroed writer that grows itself (first iteration only).
void BM_RpcAnswerFromZeroed(benchmark::State &state) {
    jstr js{};
    Counts n = timed_writes(state, &js, [&](int64_t seq) {
        write_answer(&js, seq);
        return js.len;
    });
    report(state, n.allocs, n.bytes, true);
    jstr_free(&js);
}
BENCHMARK(BM_RpcAnswerFromZeroed);

// A 4 KiB string value with an escape every 64 bytes.
void BM_EscapedString(benchmark::State &state) {
    std::string text;
    while (text.size() < 4096) text += std::string(63, 'a') + "\n";
    jstr js{};
    jstr_init(&js, 8192);
    Counts n = timed_writes(state, &js, [&](int64_t) {
        jstr_reset(&js);
        jstr_ustr(&js, text.data(), int64_t(text.size()));
        return (uint64_t)text.size();
    });
    report(state, n.allocs, n.bytes, true);
    jstr_free(&js);
}
BENCHMARK(BM_EscapedString);

// An array of 64 integers of mixed widths.
void BM_Integers(benchmark::State &state) {
    int64_t values[64];
    for (int i = 0; i < 64; i++) values[i] = (int64_t(1) << i) - 1 - (i & 1 ? 0 : int64_t(i) << (i / 2));
    jstr js{};
    jstr_init(&js, 2048);
    Counts n = timed_writes(state, &js, [&](int64_t) {
        jstr_reset(&js);
        jstr_opn_arr(&js);
        for (int64_t v : values) jstr_int(&js, v);
        jstr_cls_arr(&js);
        return js.len;
    });
    state.counters["values_per_sec"] = benchmark::Counter(double(state.iterations()) * 64, benchmark::Counter::kIsRate);
    report(state, n.allocs, n.bytes, true);
    jstr_free(&js);
}
BENCHMARK(BM_Integers);

// Non-integral doubles go through the C library's formatter.
void BM_Doubles(benchmark::State &state) {
    jstr js{};
    jstr_init(&js, 2048);
    Counts n = timed_writes(state, &js, [&](int64_t) {
        jstr_reset(&js);
        jstr_opn_arr(&js);
        for (int i = 0; i < 16; i++) jstr_dbl(&js, i * 0.37 + 0.001);
        for (int i = 0; i < 16; i++) jstr_dbl_rnd(&js, i * 0.37 + 0.001, 2);
        jstr_cls_arr(&js);
        return js.len;
    });
    state.counters["values_per_sec"] = benchmark::Counter(double(state.iterations()) * 32, benchmark::Counter::kIsRate);
    report(state, n.allocs, n.bytes, true);
    jstr_free(&js);
}
BENCHMARK(BM_Doubles);

}  // namespace

BENCHMARK_MAIN();
