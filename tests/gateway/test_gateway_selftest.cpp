// The test gateway's TLS options (two-way marker, client certificates, server name, second
// certificate) checked by its own Python client, so that later suites can rely on them.
#include <gtest/gtest.h>

#include <string>

#include "tests/gateway/hv_test_gateway.h"

TEST(TestGatewayIntegration, TlsOptionsWork) {
  std::string output;
  EXPECT_EQ(HVTestGateway::RunPythonScript("selftest_gateway.py", &output), 0) << output;
}
