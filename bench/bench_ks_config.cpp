// "get_config" of the setup service over a services directory of ten siblings, each with a
// schema of 4 groups and 40 keys and a configuration of 40 keys: the whole answer (directory
// walk, both files of every sibling read and split, the JSON written and sent through the RPC
// layer on a peer made here), with and without name filters, and the answer's object alone.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../src/backend/keystead/ks_config.cpp"

char *services_dir = nullptr;
bool is_plain_name(const char *name) {
    // Refuses null, the empty name, "." and anything holding a slash or two dots in a row, so
    // "a..b" is refused too.
    return name && *name && !strchr(name, '/') && !strstr(name, "..") && strcmp(name, ".") != 0;
}

namespace {

struct Tree {
    std::string dir;
    Tree() {
        char tmpl[] = "/tmp/ks-bench-XXXXXX";
        // mkdtemp fills in the template in place, so it has to be a writable array. On failure dir
        // stays empty and the destructor removes nothing.
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        for (int s = 0; s < 10; s++) {
            std::string svc = dir + "/service" + std::to_string(s);
            std::filesystem::create_directories(svc);
            // Both streams close at the end of each pass, so the files are written out before a
            // benchmark reads them.
            std::ofstream schema(svc + "/config.shema"), cfg(svc + "/config.cfg");
            for (int g = 0; g < 4; g++) {
                schema << "[group" << g << "]\n";
                for (int k = 0; k < 10; k++)
                    schema << "key_" << g << "_" << k << "=Description of key " << k << " in \"group\" " << g << "\n";
            }
            // Yields the same key names as the schema: k = 27 gives "key_2_7=value 27".
            for (int k = 0; k < 40; k++) cfg << "key_" << k / 10 << "_" << k % 10 << "=value " << k << "\n";
            cfg << "# commented=1\n";
        }
    }
    ~Tree() {
        // With an error_code, remove_all reports file system errors instead of throwing; an
        // exception leaving a destructor would end the program.
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

Tree *tree() {
    // Built at the first call and shared by later ones; the directory is removed when the program
    // exits normally.
    static Tree t;
    return &t;
}

size_t answer_bytes = 0;
// Keeps the length of the latest send only, not a running total.
void on_send(ns_rpc *, const char *, size_t len) { answer_bytes = len; }

void run_method(benchmark::State &state, const std::string &params) {
    Tree *t = tree();
    services_dir = strdup(t->dir.c_str());
    ns_rpc_init();
    ns_rpc_on_send = on_send;
    ns_rpc_api_request("get_config", api_get_config, nullptr, nullptr, nullptr);
    ns_rpc peer{};
    peer.id = 1;
    peer.flags = NS_RPC_FLAG_CLIENT | NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_UNIX;
    std::string text = "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"get_config\"";
    if (!params.empty()) text += ",\"params\":" + params;
    text += "}";
    std::vector<char> buf(text.size() + 1);
    for (auto _ : state) {
        // ns_rpc_process gets a writable buffer, so each iteration starts from a fresh copy of the
        // request. The terminator is copied but not counted in the length passed.
        memcpy(buf.data(), text.c_str(), text.size() + 1);
        ns_rpc_process(&peer, buf.data(), (int32_t)text.size());
    }
    state.counters["answer_bytes"] = (double)answer_bytes;
    // Takes the last answer's length for every iteration, which relies on the tree staying
    // unchanged during the run.
    state.SetBytesProcessed((int64_t)(answer_bytes * state.iterations()));
    ns_rpc_clear_queue(&peer, 1);
    ns_rpc_on_send = nullptr;
    ns_rpc_free();
    free(services_dir);
    services_dir = nullptr;
}

void BM_GetConfigTenServices(benchmark::State &state) { run_method(state, ""); }
void BM_GetConfigFiltered(benchmark::State &state) {
    run_method(state, "{\"param_names\":[\"group1\",\"key_1_*\"],\"services\":[\"service?\"]}");
}
void BM_GetConfigDataPart(benchmark::State &state) { run_method(state, "{\"part\":\"data\"}"); }

void BM_ConfigObjectOnly(benchmark::State &state) {
    Tree *t = tree();
    jstr js{};
    jstr_init(&js, 1000);
    for (auto _ : state) {
        // Resetting at the head of the iteration leaves the last object in js, so its length can
        // still be read after the loop.
        jstr_reset(&js);
        config_json(&js, t->dir.c_str(), nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(js.buf);
    }
    state.counters["object_bytes"] = (double)js.len;
    jstr_free(&js);
}

}  // namespace

BENCHMARK(BM_GetConfigTenServices)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetConfigFiltered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetConfigDataPart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigObjectOnly)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
