#pragma once
// The core on its own thread with the independent test gateway (tests/gateway/server/) behind
// it, and the python client of the core port (tests/engine/clients/core_client.py).

#include <memory>
#include <string>

#include "core/runtime/hv_json.h"
#include "tests/engine/core_fixture.h"
#include "tests/gateway/hv_test_gateway.h"

namespace hvtest {

HVJSON Parse(const std::string& text);
std::string Hex(const std::string& bytes);
// The first reply frame of a client report, parsed (null when there is none).
HVJSON FirstFrame(const HVJSON& report);

class GatewayCore : public CoreThread {
 protected:
  // One gateway for the suite; its certificate is pinned for 127.0.0.1 and its port.
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static void Pin();

  // Transport members that point a request at the gateway (data time-out 5 s), plus more.
  static std::string Target(const std::string& more = "");
  // Runs the python client with a plan (the core's port is added) and returns its report.
  HVJSON Ask(const std::string& plan_members);
  // One "PMSG" request; waits for its reply frame (at most 8 s).
  HVJSON AskPmsg(const std::string& name, const std::string& json, int pieces = 1);

  static std::unique_ptr<HVTestGateway> gateway_;
};

}  // namespace hvtest
