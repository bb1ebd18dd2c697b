#pragma once
// An error as the application side's socket client and raw gateway requests report it: a
// domain, a code and, where one is known, a text for the user.

#include <cstdint>
#include <optional>
#include <string>

struct HVError {
  std::string domain;
  int64_t code = 0;
  std::optional<std::string> description;
};
