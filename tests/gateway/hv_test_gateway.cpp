/*
 * Manages the Python test gateway as a child process. Each Start makes a fresh run folder holding
 * the script, the record file and the reset marker, while certificates live in one folder per
 * process. The process prints its port as its first line. After that the two sides talk only
 * through files: the script is replaced by rename, records are read back line by line, and an
 * empty marker file asks for a session reset. Stop kills the process within a bound and removes
 * the run folder.
 */
#include "tests/gateway/hv_test_gateway.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/hv_test_process.h"

namespace {

// One certificate folder per test process: making the CA and keys is the slow part of a start.
struct CertFolder {
  std::string path;
  CertFolder() {
    // A failed mkdtemp leaves path empty, and then nothing is removed at exit.
    char templ[] = "/tmp/hv_gw_pki_XXXXXX";
    if (mkdtemp(templ) != nullptr) path = templ;
  }
  ~CertFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

const std::string& CertDir() {
  // Created on first use and removed at process exit; reused across starts so that the
  // certificates are made only once.
  static CertFolder folder;
  return folder.path;
}

}  // namespace

HVTestGateway::HVTestGateway(std::string client_cert) : client_cert_(std::move(client_cert)) {}

HVTestGateway::~HVTestGateway() {
  // Stop does nothing for parts already stopped, so a destroyed gateway that was never started is
  // fine.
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
  std::vector<std::string> argv = {"python3",       script,
                                   "--workdir",     CertDir(),
                                   "--script",      dir_ + "/script.json",
                                   "--records",     dir_ + "/records.jsonl",
                                   "--client-cert", client_cert_};
  // Extra arguments go after the fixed ones.
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  pid_ = hvtest::Spawn(argv, &out);
  if (pid_ <= 0) {
    error_ = "cannot start python3";
    return false;
  }
  // The first line is "PORT <n>"; making the certificates may take a few seconds.
  const std::string line = hvtest::ReadFirstLine(out, 60000);
  close(out);
  unsigned port = 0;
  // Port 0 and values above 65535 are rejected as well as a line that does not parse.
  if (std::sscanf(line.c_str(), "PORT %u", &port) != 1 || port == 0 || port > 65535) {
    error_ = "no port from the test gateway: " + line;
    // Stop also removes the run folder created above.
    Stop();
    return false;
  }
  port_ = static_cast<uint16_t>(port);
  return true;
}

void HVTestGateway::Stop() {
  if (pid_ > 0) {
    // Bounded: a gateway that does not end on the signal is killed, never waited on forever.
    hvtest::Stop(pid_, 10000);
    // Resetting pid_ makes a second Stop skip the signal.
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
  hvtest::WriteFile(tmp, json);
  // Renaming within one folder replaces the script in one step, so the gateway never reads a
  // half-written file.
  std::rename(tmp.c_str(), (dir_ + "/script.json").c_str());
  // Truncating the records here means Records after SetScript returns only what came after it.
  std::ofstream(dir_ + "/records.jsonl", std::ios::trunc);
}

void HVTestGateway::ResetSessions() {
  std::ofstream(dir_ + "/script.json.reset", std::ios::trunc);
}

std::vector<HVJSON> HVTestGateway::Records(const char* event) const {
  std::vector<HVJSON> out;
  for (HVJSON& rec : ReadJsonLines(dir_ + "/records.jsonl")) {
    // A null event keeps every record.
    if (event == nullptr || hv_json_get_str(rec, "event") == event) out.push_back(std::move(rec));
  }
  return out;
}

std::vector<HVJSON> HVTestGateway::ReadJsonLines(const std::string& path) {
  std::vector<HVJSON> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    HVJSON rec;
    std::string error;
    hv_json_parse(rec, line.c_str(), error);
    // Lines that fail to parse or are not objects are dropped silently.
    if (rec.is_object()) out.push_back(std::move(rec));
  }
  return out;
}

std::string HVTestGateway::OpensslFingerprint(const std::string& pem_path) {
  std::string text;
  hvtest::Run({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", pem_path}, &text);
  // Keeps what follows the first '='; no '=' means openssl failed or printed nothing usable,
  // giving "".
  size_t eq = text.find('=');
  if (eq == std::string::npos) return "";
  text = text.substr(eq + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int HVTestGateway::RunPythonScript(const char* name, std::string* output) {
  // Returns the exit status of the script in tests/gateway/server/, and output receives what it
  // printed.
  return hvtest::Run({"python3", std::string(HV_SOURCE_DIR) + "/tests/gateway/server/" + name},
                     output);
}
