#pragma once
// The plain entries through which the application reaches the in-process core: the text of an
// error code, one gateway message as a "PMSG" exchange over a fresh loopback connection to the
// core port, one core command (run in place on the core thread, else posted to the core port's
// "/_inner/control/" path), and the session callback. Behind them, HVBrokerEntry's two bridges
// and HVControlTask, a one-shot thread that sends a command after a delay.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/runtime/hv_thread.h"

// The catalogue's text of an error code in the current language ("" for 0).
const char* HVBrokerErrorText(int code);
// One gateway message; blocks the caller, so it refuses to run on the core thread, which
// serves it. 0x0FFFFFFF when the exchange fails (out untouched); otherwise the reply is copied
// into out (cut to outlen - 1 bytes, zero-terminated) and its "errcode" is returned
// (0x0FFFFFFF when the reply is no JSON or has none).
int HVBrokerMessage(const char* name, const char* json, char* out, size_t outlen);
// One core command. -1 when the core's dock is not open within about a second. On the core
// thread the interpreter runs in place and its result is returned; elsewhere the command goes
// over HTTP and the result is the exchange's: 0 when it completed, whatever the command answered
// (its "errcode" is in the reply), or -1. The reply (empty after a failure) is copied into out
// as HVBrokerMessage does.
int HVBrokerControl(const char* name, const char* json, char* out, size_t outlen);
// Registers the session callback (null unregisters).
void HVBrokerSetCallback(void (*callback)(const char* topic, const char* json));

class HVBrokerEntry {
 public:
  // The longest reply either bridge reads.
  static constexpr uint32_t kMaxReply = 16u << 20;

  // One "PMSG" exchange: 0 with out = the reply, or 0x0FFFFFFF.
  static int Message(std::string& out, const char* name, const char* json);
  // With delay_ms > 0 starts an HVControlTask and returns 0 at once; otherwise one POST to
  // "/_inner/control/<name>" on the core port: 0 with out = the body, or -1.
  static int Control(std::string& out, const char* name, const char* json, long delay_ms);
};

// Sends one command after a delay on its own thread, and forgets the answer.
class HVControlTask : public HVThread {
 public:
  HVControlTask(uint64_t delay_ms, const char* name, const char* json);
  void Run() override;

 private:
  std::string name_;
  std::string params_;
  uint64_t delay_ms_;
};
