#pragma once
// Interface of a command module that the command interpreter builds for one command and
// destroys after it (never deleted through this interface, hence no virtual destructor).

#include <cstdint>

#include "core/runtime/hv_json.h"

class HVCmdParser;  // the running command

class HVCmdExecutor {
 public:
  // Runs the command `name` (handed over explicitly: a module never reads the interpreter's
  // record); adds its results to `result` and returns its result code.
  virtual int32_t Execute(HVCmdParser* cmd, const char* name, const HVJSON& params,
                          HVJSONObject& result) = 0;

 protected:
  ~HVCmdExecutor() = default;
};
