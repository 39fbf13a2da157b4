// The thread primitives of the write path: a one-shot reply slot, a two-priority bounded
// inbox with counted senders, and a stop signal.
//
// Invariants:
//  (1) A Responder delivers at most one value. Destroyed without sending, its receiver
//      learns that the slot was dropped (the caller then reports WriterDroppedResponder).
//  (2) The inbox holds at most `high_capacity` high and `low_capacity` low messages; a
//      sender blocks while its queue is full.
//  (3) The inbox is "closed and empty" for the receiver once every sender of both
//      queues is gone and both queues are drained. Once the receiver closes, queued
//      messages are destroyed (dropping their Responders) and every later send fails.
//  (4) The turn: the receiver holds it from each receive() that hands it a message until
//      its next receive() call; a sender holds it between a try_take_turn() that
//      answered true and its end_turn(). At most one holds it. A sender takes it only
//      while the receiver waits in receive() with both queues empty, and receive() hands
//      out no message while a sender holds it, so a message queued meanwhile waits for
//      end_turn(). A receiver that stops calling receive() keeps the turn for good.
// Threading: everything here is thread-safe. Many senders, one receiver.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace korvane {

// ---- one-shot reply -------------------------------------------------------------

template <class T>
class OneShotState {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
    done_ = true;
    ready_.notify_all();
  }
  void drop() {
    std::lock_guard lock(mutex_);
    done_ = true;
    ready_.notify_all();
  }
  // Blocks until a value or a drop; none means dropped. The value is handed out once:
  // a second wait returns none rather than a moved-from value.
  std::optional<T> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return done_; });
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;       // GUARDED_BY(mutex_)
  std::optional<T> value_;  // GUARDED_BY(mutex_)
};

// The sending half (invariant 1). Move-only.
template <class T>
class Responder {
 public:
  explicit Responder(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { abandon(); }

  // Delivers the reply; a receiver that stopped waiting simply never reads it.
  void send(T value) {
    if (state_) std::exchange(state_, nullptr)->set(std::move(value));
  }

 private:
  void abandon() {
    if (state_) std::exchange(state_, nullptr)->drop();
  }
  std::shared_ptr<OneShotState<T>> state_;  // null once sent or moved from
};

// The receiving half.
template <class T>
class ReplySlot {
 public:
  // Blocks until the reply arrives; none when the Responder was dropped unsent.
  std::optional<T> wait() { return state_->wait(); }

 private:
  template <class U>
  friend std::pair<Responder<U>, ReplySlot<U>> make_reply_channel();
  explicit ReplySlot(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<Responder<T>, ReplySlot<T>> make_reply_channel() {
  auto state = std::make_shared<OneShotState<T>>();
  return {Responder<T>(state), ReplySlot<T>(state)};
}

// ---- two-priority inbox ---------------------------------------------------------

enum class Priority : uint8_t { kHigh, kLow };

template <class High, class Low>
class PriorityInbox {
 public:
  PriorityInbox(size_t high_capacity, size_t low_capacity)
      : high_capacity_(high_capacity), low_capacity_(low_capacity) {}
  PriorityInbox(const PriorityInbox&) = delete;
  PriorityInbox& operator=(const PriorityInbox&) = delete;

  // Blocks while the queue is full (invariant 2). False when the receiver has closed:
  // the message is destroyed, which drops its Responder.
  bool send_high(High message) { return send(high_, high_capacity_, std::move(message)); }
  bool send_low(Low message) { return send(low_, low_capacity_, std::move(message)); }

  struct Depths {
    size_t high;
    size_t low;
  };
  Depths depths() const {
    std::lock_guard lock(mutex_);
    return {high_.size(), low_.size()};
  }

  // The next message, high priority first; monostate once closed and empty
  // (invariant 3). Blocks while both queues are empty and some sender lives, and while a
  // sender holds the turn (invariant 4), which the receiver gives up for the wait.
  std::variant<std::monostate, High, Low> receive() {
    std::unique_lock lock(mutex_);
    receiver_waits_ = true;
    receiver_ready_.wait(lock, [&] { return !sender_turn_ && receivable(); });
    receiver_waits_ = false;
    if (!high_.empty()) return take<1>(high_, lock);
    if (!low_.empty()) return take<2>(low_, lock);
    return std::monostate{};
  }

  // Invariant (4): true when the calling sender now holds the turn, which it must give
  // back with end_turn(); false when the receiver holds it or is not waiting, a message
  // is queued, or the receiver has closed. Never blocks.
  bool try_take_turn() {
    std::lock_guard lock(mutex_);
    if (receiver_closed_ || !receiver_waits_ || sender_turn_ || !high_.empty() || !low_.empty()) {
      return false;
    }
    sender_turn_ = true;
    return true;
  }
  void end_turn() {
    std::lock_guard lock(mutex_);
    sender_turn_ = false;
    // Only a message queued meanwhile (or the last sender gone) needs the receiver: a
    // wake for nothing would cost it a trip through the scheduler at every turn.
    if (receivable()) receiver_ready_.notify_one();
  }

  // The receiver is gone: queued messages are destroyed and later sends fail.
  void close_receiver() {
    std::deque<High> high;
    std::deque<Low> low;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      high.swap(high_);
      low.swap(low_);
      sender_ready_.notify_all();
    }
    // The messages (and their Responders) die here, outside the lock.
  }

  void add_sender(Priority priority) {
    std::lock_guard lock(mutex_);
    ++(priority == Priority::kHigh ? high_senders_ : low_senders_);
  }
  void remove_sender(Priority priority) {
    std::lock_guard lock(mutex_);
    --(priority == Priority::kHigh ? high_senders_ : low_senders_);
    if (high_senders_ == 0 && low_senders_ == 0) receiver_ready_.notify_all();
  }

 private:
  bool receivable() const {  // requires mutex_ held
    return !high_.empty() || !low_.empty() || (high_senders_ == 0 && low_senders_ == 0);
  }

  template <class M>
  bool send(std::deque<M>& queue, size_t capacity, M message) {
    std::unique_lock lock(mutex_);
    sender_ready_.wait(lock, [&] { return receiver_closed_ || queue.size() < capacity; });
    if (receiver_closed_) {
      lock.unlock();
      return false;  // `message` dies here, outside the lock
    }
    queue.push_back(std::move(message));
    receiver_ready_.notify_one();
    return true;
  }

  // By index, so that High and Low may be the same type.
  template <size_t Index, class M>
  std::variant<std::monostate, High, Low> take(std::deque<M>& queue,
                                               std::unique_lock<std::mutex>& lock) {
    M message = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    sender_ready_.notify_all();
    return std::variant<std::monostate, High, Low>(std::in_place_index<Index>, std::move(message));
  }

  const size_t high_capacity_;
  const size_t low_capacity_;
  mutable std::mutex mutex_;
  std::condition_variable receiver_ready_;  // a message arrived, the last sender left, a turn ended
  std::condition_variable sender_ready_;    // room freed, or the receiver closed
  std::deque<High> high_;                   // GUARDED_BY(mutex_)
  std::deque<Low> low_;                     // GUARDED_BY(mutex_)
  size_t high_senders_ = 0;                 // GUARDED_BY(mutex_)
  size_t low_senders_ = 0;                  // GUARDED_BY(mutex_)
  bool receiver_closed_ = false;            // GUARDED_BY(mutex_)
  bool receiver_waits_ = false;             // GUARDED_BY(mutex_): inside receive()
  bool sender_turn_ = false;                // GUARDED_BY(mutex_): invariant (4)
};

// One counted sender of one queue of an inbox. Copies count as further senders; the
// last sender of both queues gone lets the receiver see "closed and empty".
template <class High, class Low>
class InboxSender {
 public:
  InboxSender(std::shared_ptr<PriorityInbox<High, Low>> inbox, Priority priority)
      : inbox_(std::move(inbox)), priority_(priority) {
    inbox_->add_sender(priority_);
  }
  InboxSender(const InboxSender& other) : InboxSender(other.inbox_, other.priority_) {}
  InboxSender(InboxSender&& other) noexcept
      : inbox_(std::move(other.inbox_)), priority_(other.priority_) {}
  InboxSender& operator=(const InboxSender&) = delete;
  InboxSender& operator=(InboxSender&&) = delete;
  ~InboxSender() {
    if (inbox_) inbox_->remove_sender(priority_);
  }

  PriorityInbox<High, Low>& inbox() const { return *inbox_; }

 private:
  std::shared_ptr<PriorityInbox<High, Low>> inbox_;  // null once moved from
  Priority priority_;
};

// ---- stop signal ----------------------------------------------------------------

// A watched flag for a background task: the owner raises it (or goes away), the task
// waits on it with a timeout. Both ends hold a share.
class StopSignal {
 public:
  // Raises the flag; a waiting task wakes at once.
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  // True when the flag was raised before `timeout` elapsed (the flag is tested first,
  // so a raised flag wins over an expired timer).
  template <class Duration>
  bool wait_for(Duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return raised_; });
  }
  bool raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;  // GUARDED_BY(mutex_)
};

}  // namespace korvane
