#pragma once
// The pipes of the kernel-side relay (hv_tap_splice.h), held within two budgets that are not
// the core's alone: the account's pipe memory, which every program of the user shares (past its
// soft limit the kernel gives each new pipe of the account one page-pair instead of 64 KiB), and
// the process's descriptors, which the buffered streams need as well. The relay holds at most an
// eighth of the account's soft pipe budget (8 MiB at most) and a thirty-second of the descriptor
// limit, spares included. A stream that finds no room stays on the buffered path, and after a
// refused pipe no new one is asked for a few seconds. Core thread only.

#include <cstddef>

struct HVTapSplicePipe {
  int out = -1;  // read end
  int in = -1;   // write end
};

// What one pipe holds. Four times the kernel's default: with 16 bulk streams on the one core
// thread, 64 KiB pipes moved a third fewer bytes per second (four times the splice calls).
constexpr size_t HV_TAP_SPLICE_PIPE_BYTES = 256 * 1024;
// Emptied pipes kept for the next stream at most.
constexpr size_t HV_TAP_SPLICE_SPARE_PIPES = 8;

// Two pipes of full size for one stream; false, holding nothing, when the budget has no room
// for them, no descriptor is left, or the kernel would not grant full-size pipes (the account
// is past its pipe budget).
bool hv_tap_splice_take_pipes(HVTapSplicePipe* first, HVTapSplicePipe* second);
// Gives a pipe back: an empty one may be kept as a spare, one that still holds bytes is closed.
void hv_tap_splice_give_pipe(HVTapSplicePipe* pipe, bool empty);
// Closes the spare pipes (descriptors ran out); how many were closed.
size_t hv_tap_splice_close_spares();
// Descriptors the relay's pipes hold, spares included.
size_t hv_tap_splice_descriptors();
// Pipes the relay may hold now, spares included.
size_t hv_tap_splice_pipe_budget();

// Tests: the next `count` new pipes are refused their size, as past the account's budget, and
// any pause after an earlier refusal ends now.
void hv_tap_splice_refuse_pipes_for_testing(int count);
// Tests: how many pipes the relay has asked the kernel for.
size_t hv_tap_splice_pipe_attempts_for_testing();
