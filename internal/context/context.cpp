/*
 * Keeps contexts as a tree of shared nodes, each with an error slot, an optional deadline and weak
 * links to its children. Canceling stores the error, wakes the node's waiters and walks down to
 * the children that still exist. No timer watches deadlines: Err and WaitFor go through Check,
 * which ends a node once its clock has reached the deadline. The first error stored in a node
 * stays. The system clock, sleeper and random source are each created once, on first use.
 */
#include "context/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

namespace context {

namespace detail {
struct Node {
  std::shared_ptr<const Clock> clock;
  std::optional<Time> deadline;

  // Guards err and children; a node's lock is never held while taking a
  // child's, so cancellation can walk down without ordering trouble.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<errors::Error> err;
  std::vector<std::weak_ptr<Node>> children;
};

// Only the first call for a node does the walk: it takes the child list out under the lock, so a
// second call finds err set and returns. Waiters are woken and children canceled after the lock is
// released.
void Cancel(const std::shared_ptr<Node>& node, const errors::Error& err) {
  std::vector<std::weak_ptr<Node>> children;
  {
    std::lock_guard lock(node->mu);
    if (node->err) return;
    node->err = err;
    children.swap(node->children);
  }
  node->cv.notify_all();
  for (auto& weak : children) {
    if (auto child = weak.lock()) Cancel(child, err);
  }
}

// Gives the node's error, ending it first when its deadline has passed.
std::optional<errors::Error> Check(const std::shared_ptr<Node>& node) {
  {
    std::lock_guard lock(node->mu);
    if (node->err) return node->err;
    // Reaching the deadline exactly already counts as passed.
    if (!node->deadline || node->clock->Now() < *node->deadline) return std::nullopt;
  }
  // The lock was released because Cancel takes it again. Another thread may cancel in between, so
  // the stored error is read back instead of assuming DeadlineExceeded.
  Cancel(node, DeadlineExceeded);
  std::lock_guard lock(node->mu);
  return node->err;
}
}  // namespace detail

namespace {

class SystemClockImpl final : public Clock {
 public:
  Time Now() const override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
};

class RealSleeperImpl final : public Sleeper {
 public:
  errors::Result<void> Sleep(const Context& ctx, Duration d) override {
    // The result can be dropped, as Err tells a full sleep from an ended context.
    ctx.WaitFor(d);
    return ctx.Err();
  }
};

class SystemRandomImpl final : public Random {
 public:
  SystemRandomImpl() : engine_(std::random_device{}()) {}
  double Float64() override {
    std::lock_guard lock(mu_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
  }
  std::uint64_t Uint64() override {
    std::lock_guard lock(mu_);
    return engine_();
  }

 private:
  std::mutex mu_;  // guards engine_
  std::mt19937_64 engine_;
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const auto clock = std::make_shared<const SystemClockImpl>();
  return clock;
}

ThreadStarter SystemThreads() {
  return [](std::function<void()> task) { return std::thread(std::move(task)); };
}

std::shared_ptr<Sleeper> RealSleeper() {
  static const auto sleeper = std::make_shared<RealSleeperImpl>();
  return sleeper;
}

std::shared_ptr<Random> SystemRandom() {
  static const auto random = std::make_shared<SystemRandomImpl>();
  return random;
}

Context Context::Background() { return WithClock(SystemClock()); }

Context Context::WithClock(std::shared_ptr<const Clock> clock) {
  auto node = std::make_shared<detail::Node>();
  node->clock = std::move(clock);
  return Context(std::move(node));
}

errors::Result<void> Context::Err() const {
  if (auto err = detail::Check(node_)) return *err;
  return errors::Ok();
}

std::optional<Time> Context::Deadline() const { return node_->deadline; }

const Clock& Context::clock() const { return *node_->clock; }

std::shared_ptr<const Clock> Context::shared_clock() const { return node_->clock; }

bool Context::WaitFor(Duration d) const {
  const auto start = std::chrono::steady_clock::now();
  // Saturate so that a wait of Duration::max() does not overflow.
  const auto latest = std::chrono::steady_clock::time_point::max();
  auto until = d >= latest - start ? latest : start + d;
  while (true) {
    if (detail::Check(node_)) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    auto step = until - now;
    if (node_->deadline) {
      // The floor of 1 ms keeps a step from being zero or negative, which would make the loop
      // spin.
      auto left = *node_->deadline - node_->clock->Now();
      // Wake at the deadline; a fake clock's deadline is checked again then.
      step = std::min<std::chrono::steady_clock::duration>(step, std::max(left, Duration(1000000)));
    }
    // wait_for adds the step to the clock itself; keep that sum in range.
    step = std::min<std::chrono::steady_clock::duration>(step, std::chrono::hours(1));
    std::unique_lock lock(node_->mu);
    // A cancel after the Check above has already sent its notification; without this second look
    // under the lock, the wait would sleep out its whole step.
    if (node_->err) return true;
    node_->cv.wait_for(lock, step);
  }
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto node = std::make_shared<detail::Node>();
  node->clock = parent.node_->clock;
  // The copied deadline lets the child end on its own, even if nobody asks the parent.
  node->deadline = parent.node_->deadline;
  std::optional<errors::Error> parent_err;
  {
    std::lock_guard lock(parent.node_->mu);
    // Reading the error and adding the child happen under one lock, so a concurrent Cancel either
    // finds the child in the list or leaves an error to be seen here.
    parent_err = parent.node_->err;
    if (!parent_err) {
      auto& kids = parent.node_->children;
      // Dropping dead links here keeps a long-lived parent's list from growing with each child it
      // ever had.
      std::erase_if(kids, [](const std::weak_ptr<detail::Node>& w) { return w.expired(); });
      kids.push_back(node);
    }
  }
  if (parent_err) detail::Cancel(node, *parent_err);
  // The cancel function does not keep the node alive; once the node is gone, calling it does
  // nothing.
  std::weak_ptr<detail::Node> weak = node;
  auto cancel = [weak] {
    if (auto n = weak.lock()) detail::Cancel(n, Canceled);
  };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Time deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& own = ctx.node_->deadline;
  // A child can only shorten the time: two hours asked under a parent with thirty minutes left
  // stays at thirty minutes. The write needs no lock, since other threads can so far reach the
  // node only through the parent's Cancel, which does not read the deadline.
  if (!own || deadline < *own) own = deadline;
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.clock().Now() + timeout);
}

}  // namespace context
