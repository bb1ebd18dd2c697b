#pragma once
// Calls on the user's session bus (sd-bus) in place of the desktop services the application
// asks for: showing a file in the file manager.

#include <string>
#include <vector>

class HVSessionBus {
 public:
  HVSessionBus() = delete;

  // org.freedesktop.FileManager1.ShowItems(uris, startup_id) on the session bus, waiting at most
  // kCallTimeoutMs for the answer. True when the file manager answered without an error; false
  // (with the reason in *error when given) when there is no bus, no file manager or an error.
  static bool showItems(const std::vector<std::string>& uris, const std::string& startup_id,
                        std::string* error = nullptr);

  static constexpr int kCallTimeoutMs = 5000;
};

// The "file://" URI of an absolute path, with every byte outside the unreserved set and "/"
// percent-encoded.
std::string hv_file_uri(const std::string& path);
