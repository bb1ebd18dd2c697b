#pragma once
// The system kit's operations that only the application carries: HTTP requests, the
// administrator runner, the app-store check and pinyin (they need libcurl, pkexec and ICU).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"
#include "platform/urlsession/hv_url_session.h"

class HVMiscKitApp {
 public:
  // One request on the global pool: POST with the body when one is given, else GET; the
  // server must be trusted (never "accept any"). completion, when given, runs on the main
  // queue.
  static void requestPagePostDataCompletion(const std::string& url,
                                            const std::optional<std::string>& body,
                                            HVURLCompletion completion);
  // The request on the calling thread; the body, or none on failure.
  static std::optional<std::string> requestData(const HVURLRequest& request);
  // Asks the app-store lookup service (host from the setting "app_store_lookup_host"; empty:
  // none) whether a newer version of this bundle exists; completion gets {"trackViewUrl",
  // "version", "releaseDate", "releaseNotes"} or none, on the main queue.
  static void checkAppStoreVersion(std::function<void(std::optional<HVJSON>)> completion);

  // Runs path with arguments as administrator through pkexec (argv, no command text). The
  // prompt is shown by the polkit policy, not passed. On success the output is the program's
  // standard output (without a last line break). On failure the description is "The
  // administrator password is required to do this." when the user dismissed the dialog, and
  // pkexec's own message when it refused (not authorised, or no authentication agent).
  static bool runProcessAsAdministratorWithArgumentsWithPromptsOutputErrorDescription(
      const std::string& path, const std::vector<std::string>& arguments,
      const std::optional<std::string>& prompt, std::string* output,
      std::optional<std::string>* error_description);
  // The pkexec to run (tests install a stand-in); "/usr/bin/pkexec" by default.
  static void setAdministratorRunnerPath(const std::string& path);
  // Administrator runs in progress.
  static size_t runningAdministratorCount();

  // Mandarin text in Latin letters without diacritics ("中文" -> "zhong wen"); "" for absent
  // or empty text.
  static std::string pinyinFromChinese(const std::optional<std::string>& text);
  // Text in lower case by the full Unicode mapping, the same for every language ("İ" becomes
  // "i" with a combining dot, so the result can be longer); search keys and filters both use it.
  static std::string lowercaseString(const std::string& text);
};
