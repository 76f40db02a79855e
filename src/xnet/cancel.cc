#include "xnet/cancel.h"

#include <utility>

#include "xnet/deadline.h"

namespace qb::xnet {

struct CancelContext::Alarm {
  explicit Alarm(std::chrono::nanoseconds d) : deadline(d) {}
  Deadline deadline;
};

CancelContext::CancelContext() = default;

CancelContext::~CancelContext() {
  // The alarm's handler holds this context through its cut; it must go first.
  alarm_.reset();
}

void CancelContext::Cancel() {
  if (done_.IsSet()) {
    return;
  }
  done_.Set();
  // A watcher may release other registrations while it runs, so take them one at a time.
  while (!watchers_.empty()) {
    auto first = watchers_.begin();
    std::function<void()> fn = std::move(first->second);
    watchers_.erase(first);
    fn();
  }
}

void CancelContext::CancelAfter(std::chrono::nanoseconds d) {
  alarm_ = std::make_shared<Alarm>(d);
  alarm_->deadline.Watch([this] { Cancel(); });
}

void CancelContext::Disarm() { alarm_.reset(); }

CancelContext::Watch CancelContext::OnCancel(std::function<void()> fn) {
  if (done_.IsSet()) {
    fn();
    return Watch();
  }
  uint64_t id = next_id_++;
  watchers_.emplace(id, std::move(fn));
  return Watch(this, id);
}

CancelContext::Watch::Watch(Watch&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), id_(other.id_) {}

CancelContext::Watch& CancelContext::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    Release();
    ctx_ = std::exchange(other.ctx_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

CancelContext::Watch::~Watch() { Release(); }

void CancelContext::Watch::Release() {
  if (ctx_ != nullptr) {
    ctx_->watchers_.erase(id_);
    ctx_ = nullptr;
  }
}

}  // namespace qb::xnet
