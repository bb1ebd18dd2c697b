#pragma once
// The command interpreter's entry: a command name and its JSON parameters in, a reply text and
// a result code out. Every reply is a JSON object ending with "_errcode" and "errcode" (the
// code as decimal text); an unknown command answers -32601 "Method not found".

#include <string>

class HVCmdParser {
 public:
  // Runs one command on the caller's thread; params null means "{}".
  static int Execute(std::string& out, const char* name, const char* params);
};
