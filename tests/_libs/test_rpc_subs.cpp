// Subscription messages as the JSON-RPC layer writes them, without a transport: peers are records
// made here and every text the layer sends is caught by ns_rpc_on_send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ns_rpc.h"
#include "ns_rpc_subs.h"

namespace {

std::vector<std::string> sent;

void on_send(ns_rpc *, const char *text, size_t len) { sent.emplace_back(text, len); }

}  // namespace

// Empty raw texts are no JSON: "data" becomes null, empty options are left out.
TEST(RpcSubsText, EmptyRawTextsStillWriteJson) {
    ns_rpc_init();
    ns_rpc_on_send = on_send;
    ns_rpc peer{}, link{};
    peer.id = 7;
    peer.flags = NS_RPC_FLAG_CLIENT | NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_UNIX;
    link.id = 9;
    link.flags = NS_RPC_FLAG_SERVER | NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_UNIX;
    ns_rpc_api_subscription("ev", nullptr, nullptr, nullptr);
    std::string subscribe = R"({"jsonrpc":"2.0","id":"1","method":"subscribe","params":{"event":"ev","id":"s"}})";
    ns_rpc_process(&peer, subscribe.data(), (int32_t)subscribe.size());
    ASSERT_EQ(sent.size(), 1u);
    sent.clear();
    ns_rpc_subscription_data(nullptr, "ev", "", 0);  // counts 0 here: no transport takes it
    ns_rpc_subscribe(&link, "ev", "r", "", 0, nullptr, nullptr);
    ns_rpc_unsubscribe(&link, "ev", "r", "", -1, nullptr, nullptr);
    EXPECT_EQ(sent,
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","method":"subscription","params":{"event":"ev","id":"s","data":null}})",
                  R"({"jsonrpc":"2.0","id":"1","method":"subscribe","params":{"event":"ev","id":"r"}})",
                  R"({"jsonrpc":"2.0","id":"2","method":"unsubscribe","params":{"event":"ev","id":"r"}})"}));
    ns_rpc_clear_queue(&peer, 1);
    ns_rpc_clear_queue(&link, 1);
    ns_rpc_subs_on_delete(&peer);  // the peers' subscriptions go with them
    ns_rpc_subs_on_delete(&link);
    ns_rpc_on_send = nullptr;
    ns_rpc_free();
}
