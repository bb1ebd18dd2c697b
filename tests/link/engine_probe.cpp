// A program that links the engine and nothing above it: it must link, and the interpreter's
// identity-application rows, whose module nobody registered, answer "method not found".
#include <cstdio>
#include <string>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/hv_core_entry.h"

int main() {
  std::string reply;
  const int rc = HVExeCmdReply("token_get_info", "{}", &reply);
  std::printf("%d %s\n", rc, reply.c_str());
  return rc == HV_CMD_METHOD_NOT_FOUND ? 0 : 1;
}
