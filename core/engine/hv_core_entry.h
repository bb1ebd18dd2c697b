#pragma once
// The door of the core engine for the application side: run a command, learn the core port,
// start and stop the core thread. Each runs on the caller's thread; the commands that start,
// stop or wait for the core thread refuse to run on the core thread itself.

#include <cstddef>
#include <cstdint>
#include <string>

class HVRunLoop;

// Runs one core command. "core_resume", "core_suspend" and "core_restart" steer the core
// thread (0, or -1 when called on the core thread); every other name goes to the command
// interpreter, whose reply is copied into out (cut to outlen - 1 bytes and zero-terminated)
// when out is given and outlen is not 0. Returns the command's result code.
int HVExeCmd(const char* cmd, const char* json, char* out, size_t outlen);
// HVExeCmd with the whole reply in *reply (when given): no buffer size cuts it. The three core
// control commands leave it empty.
int HVExeCmdReply(const char* cmd, const char* json, std::string* reply);
// 0 while the core thread does not run; else HVTapDock::GetLocalPort(host, port, 0).
int HVGetPort(const char* host, int port);
// Prints the banner once per process, loads the user's settings once, installs the engine's
// hooks, creates the session and, when there is none, starts the core thread.
void HVMainStart();
// Stops the core thread, deletes the session and frees the TLS contexts; nothing calls it.
void HVMainStop();
// Stops the core thread (joining it) and deletes it; the run loop pointer is null afterwards.
void hv_run_loop_free();
// The banner, once per process.
void hv_core_print_banner();
// The running core thread's object, or null (tests; do not keep it).
HVRunLoop* hv_run_loop_for_testing();
