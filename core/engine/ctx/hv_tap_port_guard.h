#pragma once
// Bounds of the core port against clients that connect and then hold on: every local account
// and page can open connections, so none may keep the core's time, descriptors or memory.
// - A connection must be classified within 10 s of its accept, however slowly its bytes come.
// - Open contexts are capped below the descriptor limit; at the cap the oldest unclassified
//   connection is closed to make room, so idle ones cannot keep a real client out.
// - A failing accept (no descriptor left) sheds the waiting connection through a reserved
//   descriptor instead of firing again at once.
// - Request heads and bodies have caps, and the bytes held for requests not yet complete have
//   a total.
// Core thread only.

#include <event2/util.h>

#include <cstddef>
#include <cstdint>

struct HV_TAP_CTX;
struct evconnlistener;
class HVTapCtxManager;

// Settings (HVSettings), numbers.
inline constexpr const char* kHVSettingCorePortMaxConnections = "core_port_max_connections";
inline constexpr const char* kHVSettingCorePortHeadMax = "core_port_head_max";
inline constexpr const char* kHVSettingCorePortBodyMax = "core_port_body_max";
inline constexpr const char* kHVSettingCorePortPendingMax = "core_port_pending_max";

// How long an accepted connection may stay unclassified.
constexpr int HV_TAP_FIRST_BYTES_MS = 10000;

// Open contexts allowed: the setting (default 1000), and always some way below the process's
// descriptor limit.
size_t hv_tap_port_context_cap();
// Longest request head (default 16 KiB); a longer one is answered 431.
size_t hv_tap_port_head_max();
// Longest request body of a local command (default 1 MiB); a longer one is answered 413.
size_t hv_tap_port_body_max();

// Starts the classification deadline of a context just accepted by the hub.
void hv_tap_ctx_start_deadline(HV_TAP_CTX* ctx);
// Arms the context's timer for ms, but never past its classification deadline (a context
// without one gets ms).
void hv_tap_ctx_arm_within_deadline(HV_TAP_CTX* ctx, int ms);
// Ends the deadline once the connection is classified (the timer is left to the new owner).
void hv_tap_ctx_end_deadline(HV_TAP_CTX* ctx);

// Before a connection is taken in: at the cap, closes the oldest unclassified context. False
// when the table is at the cap with classified contexts only (the new one is refused).
bool hv_tap_port_make_room(HVTapCtxManager* table);
// The error callback of the hub's listeners (arg: the delegate, whose table is used).
void hv_tap_port_accept_error(evconnlistener* listener, void* arg);
// Installs that callback on a new listener (and reserves the descriptor it uses).
void hv_tap_port_listener_guard(evconnlistener* listener);

// Holds bytes of an incomplete request of ctx against the total (replacing what it held
// before); false, holding nothing new, when the total would pass its cap (default 16 MiB).
bool hv_tap_ctx_hold(HV_TAP_CTX* ctx, size_t bytes);
// Gives back what ctx holds; the table calls it for every dropped context.
void hv_tap_ctx_release_hold(HV_TAP_CTX* ctx);
// Bytes held in all (tests).
size_t hv_tap_port_held_bytes();
