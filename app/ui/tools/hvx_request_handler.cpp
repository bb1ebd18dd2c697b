/*
 * Wraps one URL session task per handler. Starting a request cancels the handler's earlier task.
 * On completion the code checks the status, the content type and, for images, whether the body
 * decodes, then hands the caller either an error or a response object. The serializer factories
 * only set the accepted content types and the kind. The public entry points differ only in which
 * serializer they pass on.
 */
#include "app/ui/tools/hvx_request_handler.h"

#include <cctype>
#include <utility>

namespace {

// "Text/HTML; charset=utf-8" -> "text/html".
std::string MimeType(const HVURLResponse& response) {
  auto it = response.headers.find("content-type");
  // A response without this header gives an empty type, which matches no accepted-type set that
  // lacks "".
  if (it == response.headers.end()) return "";
  std::string type = it->second.substr(0, it->second.find(';'));
  while (!type.empty() && isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
  size_t start = 0;
  while (start < type.size() && isspace(static_cast<unsigned char>(type[start]))) ++start;
  type.erase(0, start);
  for (char& c : type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return type;
}

HVURLError Refused(const std::string& message) {
  return HVURLError{HVURLError::kFailed, message, ""};
}

// The response object, or why the response is refused.
std::optional<HVURLError> Serialize(const std::optional<HVXResponseSerializer>& serializer,
                                    std::string data, const HVURLResponse& response,
                                    HVXResponseObject* out) {
  // Any status outside 200–299 is refused before the content type is looked at; for example, 304
  // fails here.
  if (response.status < 200 || response.status > 299) {
    return Refused("Request failed: status " + std::to_string(response.status));
  }
  // With no serializer, or a serializer whose type set is unset, any type passes; an empty set
  // lets none pass.
  if (serializer && serializer->acceptable_types &&
      serializer->acceptable_types->count(MimeType(response)) == 0) {
    return Refused("Request failed: unacceptable content-type: " + MimeType(response));
  }
  out->response = response;
  if (serializer && serializer->kind == HVXResponseSerializer::Kind::kImage) {
    QImage image = QImage::fromData(reinterpret_cast<const uchar*>(data.data()),
                                    static_cast<int>(data.size()));
    if (image.isNull()) return Refused("Request failed: the image does not decode");
    out->image = std::move(image);
  }
  // The raw body is kept even for images, next to the decoded image.
  out->data = std::move(data);
  return std::nullopt;
}

}  // namespace

HVXResponseSerializer HVXResponseSerializer::dataWithTypes(std::set<std::string> types) {
  HVXResponseSerializer s;
  s.acceptable_types = std::move(types);
  return s;
}

HVXResponseSerializer HVXResponseSerializer::image() {
  HVXResponseSerializer s;
  s.kind = Kind::kImage;
  s.acceptable_types = std::set<std::string>{
      "image/tiff",   "image/jpeg", "image/gif",   "image/png",       "image/ico",
      "image/x-icon", "image/bmp",  "image/x-bmp", "image/x-xbitmap", "image/x-win-bitmap"};
  return s;
}

std::shared_ptr<HVXRequestHandler> HVXRequestHandler::create() {
  return std::shared_ptr<HVXRequestHandler>(new HVXRequestHandler());
}

void HVXRequestHandler::urlrequestResponseSerializerComplection(
    const HVURLRequest& request, const std::optional<HVXResponseSerializer>& serializer,
    Completion completion) {
  // The handler keeps only one task in data_task_, so starting a new request cancels and forgets
  // the previous one.
  cancel();
  // The task's completion holds the handler until it has run, as the request's owner expects;
  // it drops the handler's task unless a later request replaced it.
  auto self = shared_from_this();
  // The task does not exist yet when its completion is built, so the completion reads it through
  // this shared weak pointer, which is filled in right after. It clears data_task_ only while
  // data_task_ still is this task.
  auto started = std::make_shared<std::weak_ptr<HVURLTask>>();
  auto task = HVURLSession::dataTask(
      request, [self, started, serializer, completion = std::move(completion)](
                   std::optional<std::string> data, std::optional<HVURLResponse> response,
                   std::optional<HVURLError> error) {
        if (self->data_task_ && self->data_task_ == started->lock()) self->data_task_.reset();
        std::optional<HVXResponseObject> object;
        if (!error && response) {
          HVXResponseObject out;
          error = Serialize(serializer, data.value_or(""), *response, &out);
          if (!error) object = std::move(out);
        } else if (!error) {
          error = Refused("Request failed: no response");
        }
        if (completion) completion(std::move(error), std::move(object));
      });
  *started = task;
  data_task_ = task;
}

void HVXRequestHandler::urlrequestRespSerializerSetComplection(
    const HVURLRequest& request, const std::optional<std::set<std::string>>& types,
    Completion completion) {
  std::optional<HVXResponseSerializer> serializer;
  // No type set means no serializer, and then any content type passes; a given set, even an empty
  // one, restricts the types.
  if (types) serializer = HVXResponseSerializer::dataWithTypes(*types);
  urlrequestResponseSerializerComplection(request, serializer, std::move(completion));
}

void HVXRequestHandler::urlrequestRespSerializerImageComplection(const HVURLRequest& request,
                                                                 bool image,
                                                                 Completion completion) {
  std::optional<HVXResponseSerializer> serializer;
  if (image) serializer = HVXResponseSerializer::image();
  urlrequestResponseSerializerComplection(request, serializer, std::move(completion));
}

void HVXRequestHandler::urlrequestComplection(const HVURLRequest& request, Completion completion) {
  urlrequestResponseSerializerComplection(request, std::nullopt, std::move(completion));
}

void HVXRequestHandler::cancel() {
  // With no task this does nothing. Otherwise the task is cancelled and forgotten, so its
  // completion finds data_task_ empty and leaves any newer task alone.
  if (!data_task_) return;
  data_task_->cancel();
  data_task_.reset();
}
