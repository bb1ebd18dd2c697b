#pragma once
// The interface the login window drives its panels through; every operation may be left as is.

class HVXLoginPanelDelegate {
 public:
  virtual ~HVXLoginPanelDelegate() = default;
  // Lay the fields out for the model's current stage and factor.
  virtual void onLoginPanelUpdateViews() {}
  // Rebuild lists for a new stage.
  virtual void onLoginPanelReload() {}
  // Disable input while the model works.
  virtual void onLoginPanelBusy(bool /*busy*/) {}
  // Check the input and hand it to the model.
  virtual void onLoginPanelSubmit() {}
};
