#pragma once
// One HTTP request of the diagnostics at a time, over the URL session: a per-request time-out,
// a response check (status 2xx, an accepted content type, an image that decodes) and
// cancellation that still completes the request, with an error. Completions run on the main
// queue. Servers are verified as everywhere else in the program.

#include <QImage>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/urlsession/hv_url_session.h"

// How a response body becomes the response object.
struct HVXResponseSerializer {
  enum class Kind { kData, kImage };
  Kind kind = Kind::kData;
  // Content types (lower case, no parameters) a response must carry; none: any.
  std::optional<std::set<std::string>> acceptable_types;

  static HVXResponseSerializer dataWithTypes(std::set<std::string> types);
  static HVXResponseSerializer image();
};

// The response object: the body's bytes, and with the image serializer its picture too.
struct HVXResponseObject {
  std::string data;
  std::optional<QImage> image;
  HVURLResponse response;
};

class HVXRequestHandler : public std::enable_shared_from_this<HVXRequestHandler> {
 public:
  using Completion = std::function<void(std::optional<HVURLError> error,
                                        std::optional<HVXResponseObject> response)>;

  static std::shared_ptr<HVXRequestHandler> create();
  // Drops a running task without cancelling it: its completion still holds the handler.
  ~HVXRequestHandler() = default;

  // Runs request; a request still running on this handler is cancelled first. The completion
  // gets (error, none) or (none, response object) on the main queue; a status outside 2xx, a
  // content type outside the serializer's set or an image that does not decode is an error.
  void urlrequestResponseSerializerComplection(const HVURLRequest& request,
                                               const std::optional<HVXResponseSerializer>& s,
                                               Completion completion);
  // With a set: a data serializer accepting exactly those types; without: none.
  void urlrequestRespSerializerSetComplection(const HVURLRequest& request,
                                              const std::optional<std::set<std::string>>& types,
                                              Completion completion);
  // YES: an image serializer; NO: none.
  void urlrequestRespSerializerImageComplection(const HVURLRequest& request, bool image,
                                                Completion completion);
  void urlrequestComplection(const HVURLRequest& request, Completion completion);
  // Ends the running request with kCancelled; nothing when idle.
  void cancel();

  const std::shared_ptr<HVURLTask>& dataTask() const { return data_task_; }

 private:
  HVXRequestHandler() = default;
  std::shared_ptr<HVURLTask> data_task_;
};
