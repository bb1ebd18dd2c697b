#pragma once
// The core port's access rule. Every local account and every web page can reach the core
// port, but its privileged channels (gateway messages, the tunnel's packet stream, pairing, DNS
// requests, JSON-RPC, relayed gateway frames, the trusted-proxy preface and the inner HTTP
// paths) serve only a peer whose socket belongs to the application's own user or to root. The
// owner is asked of the kernel once per connection and kept in the context. Core thread.

struct HV_TAP_CTX;

// True when the context's local peer may use a privileged channel. A refusal is logged with
// `what` (the channel) and the peer's user; the caller drops the connection.
bool hv_tap_ctx_peer_allowed(HV_TAP_CTX* ctx, const char* what);
