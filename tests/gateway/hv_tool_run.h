#pragma once
// Runs a command-line peer (openssl, oathtool, python3, sha1sum) with an argv array, no shell:
// stdin from given bytes, stdout captured. For the tests that check our output with real tools.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

// The exit status (or -1) of args; out receives what it printed on stdout.
inline int hv_tool_run(const std::vector<std::string>& args, const std::string& input,
                       std::string* out) {
  char dir_pattern[] = "/tmp/hv_tool_XXXXXX";
  if (mkdtemp(dir_pattern) == nullptr) return -1;
  const std::string dir = dir_pattern;
  const std::string in_path = dir + "/in";
  const std::string out_path = dir + "/out";
  {
    std::ofstream f(in_path, std::ios::binary);
    f << input;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (rc == 0) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) status = WEXITSTATUS(wstatus);
  }
  if (out != nullptr) {
    std::ifstream f(out_path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    *out = s.str();
  }
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  rmdir(dir.c_str());
  return status;
}
