// connect's handlers of the calls the cloud server makes over its link: JSON-RPC messages on a
// client-role peer without transport reach connect's own method table. The first byte says
// whether the siblings (core, exec, keystead) are linked, so that the forwarded calls go out on
// their peers, or offline. Runs in a directory of its own: "sync" rewrites
// "./time_correction.dat" in the working directory.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connect.h"
#include "fuzz_net.h"

static std::string dir;
static ns_rpc sibling_peers[3];
static service_entry siblings[3];

static void on_send(ns_rpc *, const char *, size_t) {}

static void remove_dir(void) {
    unlink((dir + "/time_correction.dat").c_str());
    rmdir(dir.c_str());
}

static void drop(ns_rpc *rpc) {
    ns_rpc_clear_queue(rpc, 1);
    if (ns_rpc_subs_on_delete) ns_rpc_subs_on_delete(rpc);
    ns_rpc_clear_queue(rpc, 1);
}

static void link_siblings(bool up) {
    for (int i = 0; i < 3; i++) {
        sibling_peers[i].id = 100 + (uint32_t)i;
        sibling_peers[i].flags = NS_RPC_FLAG_SERVER | NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_UNIX;
        siblings[i].rpc = &sibling_peers[i];
        siblings[i].connected = up;
        siblings[i].enabled = 1;
        siblings[i].timeout = 10000;
    }
}

// The working directory changes: relative paths among the arguments (corpus directories and
// the options that name files) are made absolute first, since libFuzzer reads them later.
static void absolute_arguments(int argc, char **argv) {
    char here[4096];
    if (!getcwd(here, sizeof here)) abort();
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i], option;
        if (arg[0] == '-') {
            size_t eq = arg.find('=');
            option = eq == std::string::npos ? "" : arg.substr(0, eq + 1);
            if (option != "-artifact_prefix=" && option != "-exact_artifact_path=" && option != "-dict=" &&
                option != "-seed_inputs=" && option != "-merge_control_file=")
                continue;
        }
        std::string path = arg.substr(option.size());
        if (path.empty() || path[0] == '/') continue;
        argv[i] = strdup((option + here + "/" + path).c_str());
    }
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    absolute_arguments(*argc, *argv);
    dir = fuzz_temp_dir("fuzz_connect");
    if (chdir(dir.c_str()) != 0) abort();
    atexit(remove_dir);
    fuzz_net_params();
    ns_rpc_init();
    ns_rpc_on_send = on_send;
    init_errors();
    json_init_buffer(&temp_json_buffer, nullptr);
    jstr_init(&temp_str, 1024);
    param_gateway_mac = "00:11:22:33:44:55";
    param_gateway_secret = "fuzzsecret12";
    register_api();
    srv_core = &siblings[0];
    srv_exec = &siblings[1];
    srv_keystead = &siblings[2];
    atexit(ns_rpc_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    link_siblings(data[0] & 1);
    std::string text((const char *)data + 1, size - 1);
    ns_rpc peer{};
    peer.id = 7;
    peer.flags = NS_RPC_FLAG_CLIENT | NS_RPC_FLAG_CONNECTED;
    ns_rpc_process(&peer, text.data(), (int32_t)text.size());
    // The peers go as the RPC layer lets a peer go: the caller first (its subscriptions closed,
    // which may call the siblings), then the siblings with what is still sent to them.
    drop(&peer);
    for (ns_rpc &s : sibling_peers) drop(&s);
    reboot = 0;
    return 0;
}
