// Answer texts of a JSON-RPC request with the id "1", as the in-process method tests expect them.
#pragma once

#include <string>

// A result answer; result is the JSON text of the value.
inline std::string R(const std::string &result) {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":" + result + "}";
}

// An error answer with the registered name as message.
inline std::string E(int code, const std::string &message) {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" +
        message + "\"}}";
}

// The answer to bad parameters.
inline const std::string BAD = E(2456, "NS_RPC_ERROR_PARAMS");
