#pragma once
// The abortable handle of one portal request in flight. The task is entered in the login
// model's pending table before its request exists; an abort may come from the main thread
// while the attempt's thread is still about to send, and then nothing escapes: a request set on
// an aborted task is aborted at once.

#include <memory>
#include <mutex>

class HVPortalBrokerMsgReq;

class HVPortalMsgTask {
 public:
  // Marks the task aborted and aborts its request, once; later calls do nothing. Any thread.
  void abort();
  bool aborted() const;
  // Marks (or clears) the flag without touching the request.
  void setAborted(bool aborted);
  std::shared_ptr<HVPortalBrokerMsgReq> brokerRequest() const;
  // Holds the request; on an aborted task it is aborted before this returns. Any thread.
  void setBrokerRequest(std::shared_ptr<HVPortalBrokerMsgReq> request);

 private:
  mutable std::mutex mu_;
  bool aborted_ = false;
  std::shared_ptr<HVPortalBrokerMsgReq> request_;
};
