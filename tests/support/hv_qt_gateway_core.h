#pragma once
// The real core and the test gateway for GUI tests: the core's completions come to the
// QApplication's thread through HVQtMainQueue, as in the program.

#include "tests/client_broker_gateway/gateway_core_fixture.h"
#include "tests/support/hv_client_core.h"
#include "tests/support/hv_qt_main_queue_test.h"

namespace hvtest {

class QtClientCoreTest : public ClientCoreTestOn<QtMainQueueTest> {};
class QtGatewayCoreTest : public GatewayCoreTestOn<QtMainQueueTest> {};

}  // namespace hvtest
