/*
 * Keeps the aborted flag and the request under one mutex, and calls a request's abort only after
 * releasing it, so whichever of abort and setBrokerRequest comes second aborts the request.
 */
#include "app/control/login/hvx_portal_msg_task.h"

#include "client/broker/gateway/hv_portal_broker.h"

void HVPortalMsgTask::abort() {
  std::shared_ptr<HVPortalBrokerMsgReq> request;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (aborted_) return;
    aborted_ = true;
    request = request_;
  }
  // Outside the lock: the request's abort closes its stream.
  if (request != nullptr) request->abort();
}

bool HVPortalMsgTask::aborted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return aborted_;
}

void HVPortalMsgTask::setAborted(bool aborted) {
  std::lock_guard<std::mutex> lock(mu_);
  aborted_ = aborted;
}

std::shared_ptr<HVPortalBrokerMsgReq> HVPortalMsgTask::brokerRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return request_;
}

void HVPortalMsgTask::setBrokerRequest(std::shared_ptr<HVPortalBrokerMsgReq> request) {
  bool abort_now = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    request_ = request;
    // Read under the same lock as the store, so a concurrent abort either sees this request or is
    // seen here.
    abort_now = aborted_;
  }
  if (abort_now && request != nullptr) request->abort();
}
