#include "platform/dispatch/hv_event_main_queue.h"

#include <event2/event.h>

#include <utility>

namespace {

timeval ToTimeval(std::chrono::milliseconds ms) {
  if (ms.count() < 0) ms = std::chrono::milliseconds(0);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// A timer or watch; the callback is shared so that a handle destroyed inside its own callback
// does not free the function that is running.
class EventHandle : public HVQueueHandle {
 public:
  using Fire = std::function<void(short what)>;

  EventHandle(std::shared_ptr<event_base> base, int fd, short what, Fire fire)
      : base_(std::move(base)), fire_(std::make_shared<Fire>(std::move(fire))) {
    ev_ = event_new(base_.get(), fd, what, &EventHandle::OnEvent, this);
  }
  ~EventHandle() override { cancel(); }

  bool Add(const timeval* tv) { return ev_ != nullptr && event_add(ev_, tv) == 0; }

  void cancel() override {
    if (ev_ != nullptr) {
      event_free(ev_);
      ev_ = nullptr;
    }
    fire_.reset();
  }

 private:
  static void OnEvent(evutil_socket_t, short what, void* arg) {
    auto* self = static_cast<EventHandle*>(arg);
    std::shared_ptr<Fire> fire = self->fire_;
    if (fire && *fire) (*fire)(what);
  }

  std::shared_ptr<event_base> base_;  // kept alive while the event exists
  event* ev_ = nullptr;
  std::shared_ptr<Fire> fire_;
};

}  // namespace

HVEventMainQueue::HVEventMainQueue() : owner_(std::this_thread::get_id()) {
  // The precise clock: the coarse one runs up to a tick behind, so timers would fire early.
  event_config* config = event_config_new();
  event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
  base_ = std::shared_ptr<event_base>(event_base_new_with_config(config), [](event_base* b) {
    if (b != nullptr) event_base_free(b);
  });
  event_config_free(config);
  wake_ = event_new(base_.get(), -1, EV_PERSIST, &HVEventMainQueue::OnWake, this);
  event_add(wake_, nullptr);
  due_ = event_new(base_.get(), -1, 0, &HVEventMainQueue::OnDue, this);
}

HVEventMainQueue::~HVEventMainQueue() {
  delayed_.clear();
  if (due_ != nullptr) event_free(due_);
  if (wake_ != nullptr) event_free(wake_);
}

void HVEventMainQueue::OnWake(int, short, void* arg) {
  static_cast<HVEventMainQueue*>(arg)->drainPosted();
}

void HVEventMainQueue::drainPosted() {
  // Only the tasks that are there now: a task that posts again runs on the next round, so
  // timers and descriptors are served in between.
  std::deque<HVTask> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(posted_);
  }
  for (HVTask& task : batch) {
    if (task) task();
    if (check_ && check_()) {
      event_base_loopbreak(base_.get());
    }
  }
}

void HVEventMainQueue::post(HVTask task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(std::move(task));
  }
  event_active(wake_, EV_READ, 0);
}

void HVEventMainQueue::postAfter(std::chrono::milliseconds delay, HVTask task) {
  // The delay counts from the call, not from when the loop got to this task; the timer is set
  // on the main thread, so that every event of the base is touched there.
  const auto deadline = std::chrono::steady_clock::now() + delay;
  post([this, deadline, task = std::move(task)]() mutable {
    delayed_.emplace(deadline, std::move(task));
    armDelayed();
  });
}

void HVEventMainQueue::armDelayed() {
  if (delayed_.empty()) {
    event_del(due_);
    return;
  }
  const timeval tv = ToTimeval(std::chrono::ceil<std::chrono::milliseconds>(
      delayed_.begin()->first - std::chrono::steady_clock::now()));
  event_base_update_cache_time(base_.get());
  event_add(due_, &tv);
}

void HVEventMainQueue::OnDue(int, short, void* arg) {
  static_cast<HVEventMainQueue*>(arg)->runDelayed();
}

void HVEventMainQueue::runDelayed() {
  // One timer for all delayed tasks, run by deadline: tasks that fell due together (a loop that
  // got there late) still run in the order their delays give, equal deadlines in posting order.
  while (!delayed_.empty() && delayed_.begin()->first <= std::chrono::steady_clock::now()) {
    HVTask task = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    if (task) task();
    if (check_ && check_()) {
      event_base_loopbreak(base_.get());
      break;
    }
  }
  armDelayed();
}

std::unique_ptr<HVQueueHandle> HVEventMainQueue::addTimer(std::chrono::milliseconds interval,
                                                          bool repeats, HVTask task) {
  auto fire = [task = std::move(task)](short) {
    if (task) task();
  };
  auto handle = std::make_unique<EventHandle>(base_, -1, repeats ? EV_PERSIST : 0, std::move(fire));
  const timeval tv = ToTimeval(interval);
  // The loop's cached time may be as old as the task that is running.
  event_base_update_cache_time(base_.get());
  handle->Add(&tv);
  return handle;
}

std::unique_ptr<HVQueueHandle> HVEventMainQueue::watchFd(
    int fd, unsigned events, std::function<void(unsigned ready)> callback) {
  short what = EV_PERSIST;
  if (events & HV_FD_READ) what |= EV_READ;
  if (events & HV_FD_WRITE) what |= EV_WRITE;
  auto fire = [callback = std::move(callback)](short got) {
    unsigned ready = 0;
    if (got & EV_READ) ready |= HV_FD_READ;
    if (got & EV_WRITE) ready |= HV_FD_WRITE;
    if (callback) callback(ready);
  };
  auto handle = std::make_unique<EventHandle>(base_, fd, what, std::move(fire));
  handle->Add(nullptr);
  return handle;
}

bool HVEventMainQueue::isMain() const {
  return owner_.load() == std::this_thread::get_id();
}

void HVEventMainQueue::run() {
  owner_.store(std::this_thread::get_id());
  while (!stop_.exchange(false)) {
    event_base_loop(base_.get(), EVLOOP_NO_EXIT_ON_EMPTY);
  }
}

void HVEventMainQueue::stop() {
  stop_.store(true);
  event_base_loopbreak(base_.get());
}

bool HVEventMainQueue::runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  owner_.store(std::this_thread::get_id());
  if (done()) return true;
  const auto end = std::chrono::steady_clock::now() + timeout;
  check_ = done;
  // A short repeating tick bounds the wait when the condition turns true on another thread.
  auto tick = addTimer(std::chrono::milliseconds(5), true, [this, &done, end] {
    if (done() || std::chrono::steady_clock::now() >= end) event_base_loopbreak(base_.get());
  });
  while (!done() && std::chrono::steady_clock::now() < end) {
    event_base_loop(base_.get(), EVLOOP_NO_EXIT_ON_EMPTY);
  }
  tick.reset();
  check_ = nullptr;
  return done();
}

void HVEventMainQueue::runFor(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  runUntil([end] { return std::chrono::steady_clock::now() >= end; }, duration);
}
