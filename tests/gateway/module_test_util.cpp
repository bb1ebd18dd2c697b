#include "tests/gateway/module_test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"

extern char** environ;

namespace {

std::mutex g_capture_mutex;
std::string g_capture;

int CaptureLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_capture_mutex);
  g_capture += line;
  g_capture += '\n';
  return 0;
}

}  // namespace

bool hv_module_test_run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string hv_module_test_filter(const std::vector<std::string>& argv, const std::string& input) {
  char templ[] = "/tmp/hv_filter_XXXXXX";
  const int fd = mkstemp(templ);
  if (fd < 0) return "";
  const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fd);
  int out[2];
  if (!written || pipe(out) != 0) {
    unlink(templ);
    return "";
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, templ, O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string result;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) result.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(out[0]);
  unlink(templ);
  return result;
}

std::vector<uint8_t> hv_module_test_pkcs12(const std::string& password, bool legacy,
                                           const std::string& cert_pem,
                                           const std::string& key_pem) {
  char templ[] = "/tmp/hv_p12_XXXXXX";
  if (mkdtemp(templ) == nullptr) return {};
  const std::string dir = templ;
  std::string cert = cert_pem;
  std::string key = key_pem;
  if (cert.empty()) {
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    if (!hv_module_test_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                             "-subj", "/CN=hv-module-test", "-days", "2"})) {
      return {};
    }
  }
  std::vector<std::string> argv = {
      "openssl",  "pkcs12",           "-export", "-in",           cert, "-inkey", key,
      "-passout", "pass:" + password, "-out",    dir + "/out.p12"};
  if (legacy) argv.push_back("-legacy");
  std::vector<uint8_t> bytes;
  if (hv_module_test_run(argv)) {
    std::ifstream in(dir + "/out.p12", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  hv_module_test_run({"rm", "-rf", dir});
  return bytes;
}

std::string hv_module_test_base64(const std::vector<uint8_t>& bytes) {
  HVByteBuffer out;
  hv_base64_encode(out, bytes.data(), bytes.size());
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

HVLogCapture::HVLogCapture() : saved_level_(g_hv_log_level.load()) {
  {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture.clear();
  }
  g_hv_log_callback = CaptureLine;
  g_hv_log_level = HV_LOG_TRACE;
}

HVLogCapture::~HVLogCapture() {
  g_hv_log_level = saved_level_;
  g_hv_log_callback = nullptr;
}

std::string HVLogCapture::Text() const {
  std::lock_guard<std::mutex> lock(g_capture_mutex);
  return g_capture;
}
