// The TLS library that the WebSocket console uses, opened with dlopen on first use: linked in,
// its object and method tables would be relocated at the start of every command.
#pragma once

#include <expected>
#include <string>

namespace quarn::net {

// Loads the system's libssl once; until this has succeeded, the OpenSSL functions that
// websocket.cpp calls through the shim fail softly (null or zero). The error reads
// "cannot load the TLS library: {reason}".
std::expected<void, std::string> load_tls_library();

}  // namespace quarn::net
