#pragma once
// Process-wide settings of the core: values that used to be built in (keys, pass phrases,
// switches such as peer verification) live here so that a deployment can change them. The
// application fills it from its settings file at start-up; every reader passes the default that
// applies while nothing was set. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

class HVSettings {
 public:
  static void SetString(const std::string& key, const std::string& value);
  // The value set under key, or nothing.
  static std::optional<std::string> Find(const std::string& key);
  static std::string GetString(const std::string& key, const std::string& fallback);
  // "1", "true", "yes", "on" (any case) are true; "0", "false", "no", "off" false; anything
  // else, or nothing set, gives the fallback.
  static bool GetBool(const std::string& key, bool fallback);
  static void SetBool(const std::string& key, bool value);
  // A number written as decimal text (fractions allowed); anything else, or nothing set, gives
  // the fallback.
  static double GetNumber(const std::string& key, double fallback);
  static void Remove(const std::string& key);
  // Forgets every value (tests).
  static void Clear();

  // Takes the values of a settings file: one flat JSON object of the keys the README lists. A
  // missing file changes nothing; a file that does not parse is reported and ignored whole; an
  // unknown key or a value of the wrong type is reported by its key and skipped. The file must
  // be a regular file (no link followed) that the effective user owns and no other account can
  // read or write, in a folder no other account can write, since it may hold keys. Never
  // fatal; true when the file was read.
  static bool LoadFile(const char* path);
  // The same for the file's text; origin names it in the log. True when it parsed.
  static bool LoadText(std::string_view text, const char* origin);
  // $XDG_CONFIG_HOME/ostrelle/settings.json, else ~/.config/ostrelle/settings.json; empty when
  // neither gives an absolute path.
  static std::string UserFilePath();
  // LoadFile(UserFilePath()); the application calls it once before the core starts.
  static bool LoadUserFile();

  // Sets a key of the loader's table in memory (value as JSON text of its kind: true, "x",
  // ["a"], 5) and writes it into the settings file at path, keeping the file's other keys: the
  // file is replaced whole (0600, synced, renamed), its folder made private when missing. A file
  // that is not trusted or does not parse is left as it is (logged); false then, and when the
  // key or the value is refused (nothing set).
  static bool StoreFileValue(const char* path, const std::string& key, std::string_view json_value);
  static bool StoreUserValue(const std::string& key, std::string_view json_value);
  static bool StoreUserBool(const std::string& key, bool value);
};
