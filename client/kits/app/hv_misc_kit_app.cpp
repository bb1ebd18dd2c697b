/*
 * Implements the application-only system helpers: HTTP requests through HVURLSession, an app-store
 * version lookup built on them, administrator runs through a configurable runner, and ICU
 * transliteration and lowercasing. The administrator calls share one process-wide AdminState under
 * its mutex; it holds the runner path and a multiset that counts runs in progress. The version
 * check always reports on the main queue, either directly when no lookup host is set or through
 * the request's completion.
 */
#include "client/kits/app/hv_misc_kit_app.h"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <set>

#include "client/kits/hv_bundle_info.h"
#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_misc_kit.h"
#include "client/kits/hv_string_kit.h"
#include "core/runtime/hv_settings.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/process/hv_process.h"

namespace {

// pkexec's exit codes for a dismissed dialog and for a refusal (not authorised, no agent).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

// running holds one address per call in progress, so its size is the count that
// runningAdministratorCount reports.
struct AdminState {
  std::mutex mu;
  std::string runner = "/usr/bin/pkexec";
  std::multiset<const void*> running;
};

AdminState& Admin() {
  // Created on first use and never deleted, so it stays valid for the rest of the process.
  static auto* state = new AdminState();
  return *state;
}

}  // namespace

void HVMiscKitApp::requestPagePostDataCompletion(const std::string& url,
                                                 const std::optional<std::string>& body,
                                                 HVURLCompletion completion) {
  HVURLRequest request;
  request.url = url;
  // The method follows the body's presence alone: an empty but present body still sends a POST.
  request.method = body ? "POST" : "GET";
  request.body = body;
  HVURLSession::dataTask(std::move(request), std::move(completion));
}

std::optional<std::string> HVMiscKitApp::requestData(const HVURLRequest& request) {
  HVURLSession::Result r = HVURLSession::perform(request);
  // Any error gives none, even when some data arrived.
  if (r.error) return std::nullopt;
  return std::move(r.data);
}

void HVMiscKitApp::checkAppStoreVersion(std::function<void(std::optional<HVJSON>)> completion) {
  // Without a completion nothing is requested.
  if (!completion) return;
  const std::string host = HVSettings::GetString("app_store_lookup_host", "");
  if (host.empty()) {
    // Even with no host, the answer is posted to the main queue, so the completion never runs
    // inside this call.
    HVDispatch::asyncMain([completion] { completion(std::nullopt); });
    return;
  }
  const std::string url = "https://" + host + "/lookup?bundleId=" HV_BUNDLE_IDENTIFIER;
  requestPagePostDataCompletion(
      url, std::nullopt,
      [completion](std::optional<std::string> data, std::optional<HVURLResponse>,
                   std::optional<HVURLError> error) {
        std::optional<HVJSON> reply = error ? std::nullopt : HVStringKit::jsonDecode(data);
        // A reply that does not parse, or a missing or zero "resultCount", gives none.
        if (!reply || HVDictionaryKit::dictionaryIntegerForKey(*reply, "resultCount") <= 0) {
          return completion(std::nullopt);
        }
        const HVJSON& results = hv_json_get_arr(*reply, "results");
        if (results.empty() || !results[0].is_object()) return completion(std::nullopt);
        const HVJSON& first = results[0];
        // A result for another bundle, or any comparison answer other than -1 for the store's
        // version, gives none.
        if (hv_json_get_string(first, "bundleId") != HV_BUNDLE_IDENTIFIER ||
            HVMiscKit::appVerionCompare(hv_json_get_string(first, "version")) != -1) {
          return completion(std::nullopt);
        }
        HVJSON out = HVJSON::object();
        // Only these four fields are passed on, each read as a string.
        for (const char* key : {"trackViewUrl", "version", "releaseDate", "releaseNotes"}) {
          out[key] = hv_json_get_string(first, key);
        }
        completion(std::move(out));
      });
}

void HVMiscKitApp::setAdministratorRunnerPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(Admin().mu);
  Admin().runner = path;
}

size_t HVMiscKitApp::runningAdministratorCount() {
  std::lock_guard<std::mutex> lock(Admin().mu);
  return Admin().running.size();
}

bool HVMiscKitApp::runProcessAsAdministratorWithArgumentsWithPromptsOutputErrorDescription(
    const std::string& path, const std::vector<std::string>& arguments,
    const std::optional<std::string>&, std::string* output,
    std::optional<std::string>* error_description) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string runner;
  // The address of this call's local is unique while the call runs, so concurrent runs insert
  // distinct keys and find/erase later removes exactly this run's one entry.
  const int token = 0;
  {
    std::lock_guard<std::mutex> lock(Admin().mu);
    // The runner is copied under the lock, so a concurrent setAdministratorRunnerPath cannot
    // change it during this run.
    runner = Admin().runner;
    Admin().running.insert(&token);
  }
  HVProcessOptions options;
  options.capture_stderr = true;
  // The runner gets the program as its first argument, for example pkexec /usr/sbin/tool -x, and
  // the call blocks until the process ends.
  const HVProcessResult r = HVProcess::run(runner, argv, options);
  {
    std::lock_guard<std::mutex> lock(Admin().mu);
    Admin().running.erase(Admin().running.find(&token));
  }
  // Success needs both a started process and exit status 0.
  if (r.started && r.status == 0) {
    if (output != nullptr) {
      *output = r.output;
      // Only one trailing newline is removed: "ok\n\n" becomes "ok\n".
      if (!output->empty() && output->back() == '\n') output->pop_back();
    }
    return true;
  }
  // Exit statuses other than 126 and 127 leave error_description as it was.
  if (error_description != nullptr) {
    if (!r.started) {
      *error_description = "Failed to start " + runner;
    } else if (r.status == kPkexecDismissed) {
      *error_description = "The administrator password is required to do this.";
    } else if (r.status == kPkexecRefused) {
      std::string message = r.errors;
      // pkexec's standard error is passed on with trailing whitespace trimmed.
      while (!message.empty() && isspace(static_cast<unsigned char>(message.back()))) {
        message.pop_back();
      }
      *error_description = message;
    }
  }
  return false;
}

std::string HVMiscKitApp::pinyinFromChinese(const std::optional<std::string>& text) {
  if (!text || text->empty()) return "";
  static std::once_flag once;
  static icu::Transliterator* latin = nullptr;
  static std::mutex mu;  // a transliterator is not safe for concurrent use
  // The transliterator is built once; if building it fails, latin stays null and every later call
  // returns "".
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    // Han is turned into Latin, decomposed, stripped of combining marks and recomposed, so tone
    // marks disappear from the output.
    latin = icu::Transliterator::createInstance("Han-Latin; NFD; [:Nonspacing Mark:] Remove; NFC",
                                                UTRANS_FORWARD, status);
    if (U_FAILURE(status)) latin = nullptr;
  });
  if (latin == nullptr) return "";
  icu::UnicodeString value = icu::UnicodeString::fromUTF8(*text);
  {
    std::lock_guard<std::mutex> lock(mu);
    latin->transliterate(value);
  }
  std::string out;
  value.toUTF8String(out);
  return out;
}

std::string HVMiscKitApp::lowercaseString(const std::string& text) {
  icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
  // The root locale keeps the result independent of the user's locale.
  value.toLower(icu::Locale::getRoot());
  std::string out;
  value.toUTF8String(out);
  return out;
}
