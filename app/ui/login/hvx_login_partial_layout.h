#pragma once
// The single-factor panel's layout as pure functions of the model's state: which fields show,
// which may be edited, their placeholders, the hint and where it and the download link sit.

#include <QRect>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "client/models/hv_auth_server_info.h"

struct HVXPartialInput {
  uint64_t factor = 0;
  HVAuthServerInfo server;  // the model's current server (a fresh one when it has none)
  bool autoLogin = false;
  bool atChainHead = true;
  bool passwRetrievable = false;
  bool hasDropBorder = true;
  std::string username;  // the model's
};

struct HVXFieldLayout {
  bool shown = false;
  bool editable = true;
  QString placeholder;
};

struct HVXPartialLayout {
  enum Focus { kNone, kUser, kPass, kCode };
  HVXFieldLayout user, pass, code;
  bool sendShown = false;
  bool certShown = false;  // the certificate and drop buttons
  bool retrieveShown = false;
  bool acceptDrops = false;
  double borderWidth = 0;
  int qrState = 0;
  QString hint;
  bool hintAtUserField = false;  // else the default height
  Focus focus = kNone;
  // The user-name field's text when it is not the model's user name.
  std::optional<QString> userText;
  // The full number behind a masked SMS target.
  std::optional<std::string> cellPhoneBak;
};

HVXPartialLayout hvx_partial_layout(const HVXPartialInput& in);

// Hint and download link, in the panel's coordinates counted from its bottom-left (as the
// layout values are given), the panel 360 wide.
struct HVXHintInput {
  uint64_t factor = 0;
  uint64_t subType = 0;
  int textWidth = 0;  // of the hint's text cell
  int textHeight = 0;
  int y = 0;          // 0: the factor's default height
  int linkWidth = 0;  // of the link's title cell
};

struct HVXHintLayout {
  QRect label;
  bool linkShown = false;
  bool appLink = false;  // the phone application's title, else "DOWNLOAD"
  QRect link;
};

HVXHintLayout hvx_hint_layout(const HVXHintInput& in);
