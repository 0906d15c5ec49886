/*
 * Owns a system power request from creation to close. A non-null `api_` marks ownership: moving
 * hands it on, and release empties it first, so a second release or the destructor after a move
 * does nothing.
 */
#include "meetings/keep_awake.h"

#include <utility>

namespace zorvi::meetings {

KeepAwakeRequest::KeepAwakeRequest(std::shared_ptr<platform::PowerApi> api, platform::PowerRequestId id, LineSink log)
    : api_(std::move(api)), id_(id), log_(std::move(log)) {}

KeepAwakeRequest::KeepAwakeRequest(KeepAwakeRequest&& other) noexcept
    : api_(std::move(other.api_)), id_(other.id_), log_(std::move(other.log_)) {}

KeepAwakeRequest& KeepAwakeRequest::operator=(KeepAwakeRequest&& other) noexcept {
  if (this != &other) {
    // The request held so far must go before its id is overwritten, or nothing could close it.
    release();
    api_ = std::move(other.api_);
    id_ = other.id_;
    log_ = std::move(other.log_);
  }
  return *this;
}

void KeepAwakeRequest::release() {
  auto api = std::move(api_);
  if (!api) return;
  // A failed clear is only logged; the request is closed all the same.
  if (!api->clear_request(id_) && log_) log_(kClearFailedLine);
  api->close_request(id_);
}

std::optional<KeepAwakeRequest> create_keep_awake_request(const std::shared_ptr<platform::PowerApi>& api,
                                                          std::string_view reason, const LineSink& log) {
  if (!api) {
    log(kCreateFailedLine);
    return std::nullopt;
  }
  auto id = api->create_request(std::string(reason));
  if (!id) {
    log(kCreateFailedLine);
    return std::nullopt;
  }
  if (!api->set_request(*id)) {
    log(kSetFailedLine);
    // No KeepAwakeRequest owns the id yet, so it is closed here.
    api->close_request(*id);
    return std::nullopt;
  }
  return KeepAwakeRequest(api, *id, log);
}

}  // namespace zorvi::meetings
