// connect's handlers of the calls the cloud server makes over its link: JSON-RPC messages on a
// client-role peer without transport reach connect's own method table. The first byte says
// whether the siblings (core, exec, keystead) are linked, so that the forwarded calls go out on
// their peers, or offline. Runs in a directory of its own: "sync" rewrites
// "./time_correction.dat" in the working directory.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "connect.h"
#include "fuzz_net.h"

static std::string dir;
static ns_rpc sibling_peers[3];
static service_entry siblings[3];
static bool siblings_up;

static void on_send(ns_rpc *, const char *, size_t) {}

static void remove_dir(void) {
    unlink((dir + "/time_correction.dat").c_str());
    rmdir(dir.c_str());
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

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/fuzz_connect.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    if (chdir(dir.c_str()) != 0) abort();
    atexit(remove_dir);
    fuzz_net_params();
    ns_rpc_init();
    ns_rpc_on_send = on_send;
    init_errors();
    json_init_buffer(&temp_json_buffer, NULL);
    jstr_init(&temp_str, 1024);
    param_gateway_mac = "00:11:22:33:44:55";
    param_gateway_secret = "fuzzsecret12";
    // The table as connect registers it at initialisation.
    service_api("sync", api_request_sync, NULL, "dt,zone", "result");
    service_api("exec", api_request_exec, NULL, "command,timeout", "code");
    service_api("status", api_request_status, NULL, "vars", "result");
    service_api("set", api_request_set, NULL, "var,value,payload", "result");
    service_api("hello", api_request_hello, NULL, NULL, "mac,version");
    service_api("time", api_request_time, NULL, NULL, "time,zone");
    service_api("load", api_request_load, NULL, "url", "result");
    service_api("reboot", api_request_reboot, NULL, NULL, "result");
    service_api("ping", api_request_ping, NULL, NULL, NULL);
    service_api("disconnect", api_request_disconnect, NULL, "reason,error", NULL);
    service_api("gwapi", api_request_gwapi, NULL, "params", "result");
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
    // Forwarded calls still waiting are answered as failed, then the server's own.
    for (ns_rpc &s : sibling_peers) ns_rpc_clear_queue(&s, 1);
    ns_rpc_clear_queue(&peer, 1);
    reboot = 0;
    return 0;
}
