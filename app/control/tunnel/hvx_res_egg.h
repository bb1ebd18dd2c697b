#pragma once
// One program file the application starts from an installed copy (an "egg"): checks the copy
// against the shipped file, lays it again when needed and starts it. A copy with privileges is
// owned by root and set-user-ID; it is laid by the fixed installer through the administrator
// runner, which lays the tunnel helper and nothing else.
//
// Every operation runs on the calling thread and may block it: layEgg while the administrator
// dialog is open, hatchArgs while the program runs when asked to wait.

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The tunnel helper: the one program of the application laid with privileges.
inline constexpr const char* kHVXHelperEggName = "halvlink";

// Where the shipped programs and the installed copies lie.
struct HVXEggFolders {
  std::string resFolder;  // the shipped programs
  std::string eggFolder;  // the installed copies
  std::string installer;  // the program that lays a copy with privileges
};

class HVXResEgg {
 public:
  static std::shared_ptr<HVXResEgg> eggFromNamePrivileges(const std::string& name, bool privileges);
  HVXResEgg(const std::string& name, bool privileges);

  // The folders the install rules use (the build's prefix), unless a test set others.
  static HVXEggFolders folders();
  // Tests' folders; none puts back the built-in ones.
  static void setFolders(std::optional<HVXEggFolders> folders);

  const std::string& name() const { return name_; }
  const std::string& resPath() const { return resPath_; }
  const std::string& eggPath() const { return eggPath_; }
  const std::string& eggFilePath() const { return eggPath_; }
  bool privileges() const { return privileges_; }

  // The copy exists and has the shipped file's MD5; with privileges it is also a regular file
  // owned by root, set-user-ID and not writable by group or others.
  bool checkEggExists();
  // The copy is owned by root; logs its owner and group.
  bool checkRootPrivileges();
  // checkEggExists; when that fails and lay is set, layEgg.
  bool checkExistsAndLay(bool lay);
  // The program that lays a copy with privileges (nothing is written).
  std::string eggScript();
  // Lays the copy (with privileges through the administrator runner), then checkEggExists.
  bool layEgg();
  // Starts the copy (laid first when needed) with PATH as its only environment. With output:
  // waits, and stores standard output and error as one text, trimmed, none when empty. Else
  // waits only when asked; an unwaited child is reaped when it ends. False when the copy
  // could not be laid or the program not started.
  bool hatchArgsWaitUntilExitOutput(const std::optional<std::vector<std::string>>& arguments,
                                    bool wait, std::optional<std::string>* output);

 private:
  std::string name_;
  std::string resPath_;
  std::string eggPath_;
  bool privileges_;
};
