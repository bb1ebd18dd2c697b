#pragma once
// Receiver of gateway replies. The message tunnel offers the whole raw reply frame first; only
// when that is declined does it deliver the parsed reply (or a failure envelope) as JSON.

#include <cstddef>
#include <cstdint>

struct HV_TAP_CTX;

class HVTapMsgHandler {
 public:
  virtual ~HVTapMsgHandler() = default;
  // True: the frame was consumed and nothing else happens.
  virtual bool OnRspMsgRaw(HV_TAP_CTX* ctx, const uint8_t* frame, size_t len) = 0;
  // Called once with the reply's code and the envelope text.
  virtual void OnRspMsgJson(HV_TAP_CTX* ctx, int code, const char* json) = 0;
};

// Forwards the two replies to member functions of a T. A member of its T, living as long as
// it; a missing object or member answers the raw frame with false and ignores the JSON.
template <typename T>
class HVTapMsgFunctor : public HVTapMsgHandler {
 public:
  using JsonFn = void (T::*)(HV_TAP_CTX* ctx, int code, const char* json);
  using RawFn = bool (T::*)(HV_TAP_CTX* ctx, const uint8_t* frame, size_t len);

  HVTapMsgFunctor() = default;
  HVTapMsgFunctor(T* object, JsonFn json_fn, RawFn raw_fn = nullptr)
      : json_fn_(json_fn), raw_fn_(raw_fn), object_(object) {}

  void Set(T* object, JsonFn json_fn, RawFn raw_fn = nullptr) {
    object_ = object;
    json_fn_ = json_fn;
    raw_fn_ = raw_fn;
  }

  bool OnRspMsgRaw(HV_TAP_CTX* ctx, const uint8_t* frame, size_t len) override {
    if (object_ == nullptr || raw_fn_ == nullptr) return false;
    return (object_->*raw_fn_)(ctx, frame, len);
  }
  void OnRspMsgJson(HV_TAP_CTX* ctx, int code, const char* json) override {
    if (object_ == nullptr || json_fn_ == nullptr) return;
    (object_->*json_fn_)(ctx, code, json);
  }

 private:
  JsonFn json_fn_ = nullptr;
  RawFn raw_fn_ = nullptr;
  T* object_ = nullptr;
};
