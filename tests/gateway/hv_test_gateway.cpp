#include "tests/gateway/hv_test_gateway.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

// One certificate folder per test process: making the CA and keys is the slow part of a start.
struct CertFolder {
  std::string path;
  CertFolder() {
    char templ[] = "/tmp/hv_gw_pki_XXXXXX";
    if (mkdtemp(templ) != nullptr) path = templ;
  }
  ~CertFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

const std::string& CertDir() {
  static CertFolder folder;
  return folder.path;
}

// Starts args (searched in PATH) with its standard output on a pipe; the child's pid, or -1.
pid_t Spawn(std::vector<std::string> args, int* out_fd) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  *out_fd = out[0];
  return pid;
}

}  // namespace

HVTestGateway::HVTestGateway(std::string client_cert) : client_cert_(std::move(client_cert)) {}

HVTestGateway::~HVTestGateway() {
  Stop();
}

std::string HVTestGateway::CertPath(const char* file) const {
  return CertDir() + "/" + file;
}

bool HVTestGateway::Start() {
  char templ[] = "/tmp/hv_gw_run_XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  dir_ = templ;
  const std::string script =
      std::string(HV_SOURCE_DIR) + "/tests/gateway/server/hv_test_gateway.py";
  int out = -1;
  pid_ = Spawn({"python3", script, "--workdir", CertDir(), "--script", dir_ + "/script.json",
                "--records", dir_ + "/records.jsonl", "--client-cert", client_cert_},
               &out);
  if (pid_ <= 0) {
    error_ = "cannot start python3";
    return false;
  }
  // The first line is "PORT <n>"; making the certificates may take a few seconds.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[128];
    ssize_t n = read(out, buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out);
  unsigned port = 0;
  if (std::sscanf(line.c_str(), "PORT %u", &port) != 1 || port == 0 || port > 65535) {
    error_ = "no port from the test gateway: " + line;
    Stop();
    return false;
  }
  port_ = static_cast<uint16_t>(port);
  return true;
}

void HVTestGateway::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  port_ = 0;
}

void HVTestGateway::SetScript(const std::string& json) {
  const std::string tmp = dir_ + "/script.json.tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << json;
  }
  std::rename(tmp.c_str(), (dir_ + "/script.json").c_str());
  std::ofstream(dir_ + "/records.jsonl", std::ios::trunc);
}

void HVTestGateway::ResetSessions() {
  std::ofstream(dir_ + "/script.json.reset", std::ios::trunc);
}

std::vector<HVJSON> HVTestGateway::Records(const char* event) const {
  std::vector<HVJSON> out;
  std::ifstream f(dir_ + "/records.jsonl");
  std::string line;
  while (std::getline(f, line)) {
    HVJSON rec;
    std::string error;
    hv_json_parse(rec, line.c_str(), error);
    if (!rec.is_object()) continue;
    if (event == nullptr || hv_json_get_str(rec, "event") == event) out.push_back(std::move(rec));
  }
  return out;
}

std::string HVTestGateway::OpensslFingerprint(const std::string& pem_path) {
  int out = -1;
  pid_t pid = Spawn({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", pem_path}, &out);
  if (pid <= 0) return "";
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(out, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  size_t eq = text.find('=');
  if (eq == std::string::npos) return "";
  text = text.substr(eq + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int HVTestGateway::RunPythonScript(const char* name, std::string* output) {
  int out = -1;
  pid_t pid =
      Spawn({"python3", std::string(HV_SOURCE_DIR) + "/tests/gateway/server/" + name}, &out);
  if (pid <= 0) return -1;
  char buf[512];
  ssize_t n;
  while ((n = read(out, buf, sizeof(buf))) > 0) {
    if (output != nullptr) output->append(buf, static_cast<size_t>(n));
  }
  close(out);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
