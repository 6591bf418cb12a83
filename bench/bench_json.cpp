// JSON reader speed on JSON-RPC-like documents of about 100 KB and 1 MB, against RapidJSON's
// in-situ DOM parse of the same texts in the same run. Both parsers work in place, so every
// iteration first copies the pristine text into the work buffer; BM_Copy measures that copy alone.
#include "json.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One JSON-RPC notification per entry: ids, method names, nested params with numbers, booleans,
// nulls, short and longer strings, a few escapes and some UTF-8.
std::string make_doc(size_t target) {
    std::string s = "[";
    unsigned n = 0;
    while (s.size() < target) {
        if (n) s += ',';
        std::string i = std::to_string(n);
        s += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(100000 + n) +
            ",\"method\":\"core.status\",\"params\":{\"device\":\"gw-" + i +
            "\",\"online\":true,\"uptime\":" + std::to_string(86400ull * n + 17) + ",\"load\":[0.25,0.5," +
            std::to_string(n % 100) + ".125],\"vars\":[{\"name\":\"temp_" + i +
            "\",\"value\":21.5,\"unit\":\"\xc2\xb0"
            "C\",\"ok\":true},"
            "{\"name\":\"relay_" +
            i +
            "\",\"value\":null,\"ok\":false,\"note\":\"line 1\\nline \\\"2\\\"\"}],"
            "\"message\":\"Status report for the gateway: all sensors polled, no alarms pending.\","
            "\"tags\":[\"site-a\",\"rack\\/3\",\"prod\"]}}";
        n++;
    }
    s += "]";
    return s;
}

const std::string &doc(int which) {
    static const std::string small = make_doc(100 * 1024);
    static const std::string large = make_doc(1024 * 1024);
    return which ? large : small;
}

int32_t count_tokens(const std::string &text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    json_ctx ctx;
    json_init_ctx(&ctx);
    json_read_ctx(&ctx, buf.data(), (int32_t)text.size());
    int32_t n = ctx.count;
    json_free_ctx(&ctx);
    return n;
}

void set_counters(benchmark::State &state, const std::string &text, int32_t tokens) {
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["tokens/s"] =
        benchmark::Counter((double)tokens * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["tokens"] = tokens;
}

void BM_Copy(benchmark::State &state) {
    const std::string &text = doc((int)state.range(0));
    std::vector<char> buf(text.size() + 1);
    for (auto _ : state) {
        memcpy(buf.data(), text.data(), text.size() + 1);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, text, count_tokens(text));
}

void BM_JsonRead(benchmark::State &state) {
    const std::string &text = doc((int)state.range(0));
    std::vector<char> buf(text.size() + 1);
    json_ctx ctx;  // reused: the token array is grown once and kept
    json_init_ctx(&ctx);
    for (auto _ : state) {
        memcpy(buf.data(), text.data(), text.size() + 1);
        json_token *root = json_read_ctx(&ctx, buf.data(), (int32_t)text.size());
        if (!root) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(root);
    }
    set_counters(state, text, ctx.count);
    json_free_ctx(&ctx);
}

// RapidJSON at its fastest: the DOM's memory pool lives in one preallocated buffer that is
// cleared before each parse, so no parse allocates (a reused Document would otherwise keep
// adding chunks to its pool).
template <unsigned Flags> void BM_RapidJsonInsitu(benchmark::State &state) {
    const std::string &text = doc((int)state.range(0));
    std::vector<char> buf(text.size() + 1);
    std::vector<char> pool(text.size() * 4 + 65536);
    rapidjson::MemoryPoolAllocator<> alloc(pool.data(), pool.size());
    rapidjson::Document d(&alloc);
    for (auto _ : state) {
        memcpy(buf.data(), text.data(), text.size() + 1);
        d.SetNull();
        alloc.Clear();
        d.ParseInsitu<Flags>(buf.data());
        if (d.HasParseError()) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(&d);
    }
    set_counters(state, text, count_tokens(text));
}

// RapidJSON as commonly used: a fresh Document per message.
void BM_RapidJsonInsituFresh(benchmark::State &state) {
    const std::string &text = doc((int)state.range(0));
    std::vector<char> buf(text.size() + 1);
    for (auto _ : state) {
        memcpy(buf.data(), text.data(), text.size() + 1);
        rapidjson::Document d;
        d.ParseInsitu(buf.data());
        if (d.HasParseError()) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(&d);
    }
    set_counters(state, text, count_tokens(text));
}

// Serialising the whole parsed document into a reused buffer.
void BM_JsonStringify(benchmark::State &state) {
    const std::string &text = doc((int)state.range(0));
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    json_ctx ctx;
    json_init_ctx(&ctx);
    json_token *root = json_read_ctx(&ctx, buf.data(), (int32_t)text.size());
    json_buffer out;
    json_init_buffer(&out, root);
    for (auto _ : state) {
        int32_t len = 0;
        benchmark::DoNotOptimize(json_stringify_buf(&out, root, &len));
    }
    set_counters(state, text, ctx.count);
    json_free_buffer(&out);
    json_free_ctx(&ctx);
}

// Typical access: look up every message's id, method and a nested value by path.
void BM_JsonLookup(benchmark::State &state) {
    const std::string &text = doc(0);
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    json_ctx ctx;
    json_init_ctx(&ctx);
    json_token *root = json_read_ctx(&ctx, buf.data(), (int32_t)text.size());
    int32_t n = root ? root->size : 0;
    for (auto _ : state) {
        int64_t sum = 0;
        int32_t k = 1;
        for (int32_t i = 0; i < n; i++) {
            json_token *m = &ctx.tokens[k];
            sum += json_int(m, "id");
            sum += json_size(m, "method");
            sum += (int64_t)json_dbl(m, "params/vars/0/value");
            k += m->desc + 1;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["messages/s"] =
        benchmark::Counter((double)n * (double)state.iterations(), benchmark::Counter::kIsRate);
    json_free_ctx(&ctx);
}

}  // namespace

// Argument 0: ~100 KB document, 1: ~1 MB document.
BENCHMARK(BM_Copy)->Arg(0)->Arg(1);
BENCHMARK(BM_JsonRead)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_RapidJsonInsitu, rapidjson::kParseDefaultFlags)->Name("BM_RapidJsonInsitu")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_RapidJsonInsitu, rapidjson::kParseValidateEncodingFlag)
    ->Name("BM_RapidJsonInsituValidateUtf8")
    ->Arg(0)
    ->Arg(1);
BENCHMARK(BM_RapidJsonInsituFresh)->Arg(0)->Arg(1);
BENCHMARK(BM_JsonStringify)->Arg(0)->Arg(1);
BENCHMARK(BM_JsonLookup);

BENCHMARK_MAIN();
