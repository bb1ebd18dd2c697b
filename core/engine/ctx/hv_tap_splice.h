#pragma once
// Kernel-side relay of a joined plain stream. Once both sides of a context are plain sockets
// whose bytes pass unchanged (SOCKS and CONNECT to a direct destination, bypass tunnels), the
// core thread moves them with splice(2) through one pipe per direction instead of copying them
// through the sides' buffers. The sides' buffered events stay the context's sides but are
// paused; the end of a stream, an error, or any drop of a side gives the sockets back to them
// (with whatever the pipes still hold), so that ends, resets and drops run the usual paths. An
// urgent byte is stepped over where it is, as a buffered read steps over it, and the stream
// goes on through the pipes. Pipes come from a bounded pool (hv_tap_splice_pipes.h): a stream that
// finds no room there stays buffered. Core thread only.

#include <cstddef>

struct HV_TAP_CTX;

// True when the context now relays through pipes. False, leaving the context as it was, when a
// side is missing, is not a plain socket (TLS, a filter), or no pipe could be had.
bool hv_tap_splice_start(HV_TAP_CTX* ctx);
// Gives the sockets back to the sides' buffered events: what the pipes hold is appended to
// the outputs it was going to, and both sides read and write again. True also when the context
// does not relay through pipes. False when the pipes' bytes could not be read back: the context
// has then been dropped, its sockets reset, so that no peer sees a stream with a gap.
bool hv_tap_splice_stop(HV_TAP_CTX* ctx);

// Tests: the next `count` hand-backs of a pipe that holds bytes fail as a failed read would.
void hv_tap_splice_fail_returns_for_testing(int count);
// Tests: the next `count` writes into a pipe of the bytes read past an urgent mark fail as the
// kernel's refusal of pipe memory would.
void hv_tap_splice_fail_urgent_writes_for_testing(int count);
// Tests: the bytes the context's pipes hold now (core thread).
size_t hv_tap_splice_held_for_testing(const HV_TAP_CTX* ctx);
