#pragma once
// The fixtures of the model tests: the "data" objects that the gateway library builds from the
// test gateway's scripted replies (fixtures/gateway_replies.json). They are written by the
// producer test in fixture_producer_test.cpp and checked against it on every run.

#include <string>

#include "core/runtime/hv_json.h"
#include "tests/support/hv_test_process.h"

namespace hvmodels {

inline std::string FixturePath(const std::string& name) {
  return std::string(HV_SOURCE_DIR) + "/tests/client_models/fixtures/" + name;
}

// The parsed fixture; null when it is missing or does not parse.
inline HVJSON LoadFixture(const std::string& name) {
  HVJSON value;
  std::string error;
  hv_json_parse(value, hvtest::ReadFile(FixturePath(name)).c_str(), error);
  return value;
}

inline HVJSON Parse(const std::string& text) {
  HVJSON value;
  std::string error;
  hv_json_parse(value, text.c_str(), error);
  return value;
}

}  // namespace hvmodels
