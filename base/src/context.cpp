#include "base/context.hpp"

#include "context_node.hpp"

namespace base {

const Error errCanceled = Error::named("context canceled");
const Error errDeadlineExceeded = Error::named("context deadline exceeded");

namespace detail {

ContextNode::~ContextNode() {
  // Nobody else references this node any more; a parent cancelling right now
  // finds its weak reference expired, and destroying the link waits for that.
  if (timer_) DeadlineTimer::instance().remove(*timer_);
  if (link_) {
    link_.reset();
    parent_->children.fetch_sub(1, std::memory_order_relaxed);
  }
}

void ContextNode::attach(std::shared_ptr<ContextNode> parent, const std::shared_ptr<ContextNode>& self) {
  if (!parent) return;
  parent_ = std::move(parent);
  if (parent_->source.stop_requested()) {
    cancelFromParent();
    return;
  }
  parent_->children.fetch_add(1, std::memory_order_relaxed);
  std::weak_ptr<ContextNode> weak = self;
  // Registering on a parent that is being cancelled right now runs the
  // callback at once (or on the cancelling thread): either way this node ends
  // up cancelled and must not keep the link.
  auto link = std::make_unique<Link>(parent_->source.get_token(), [weak] {
    if (auto node = weak.lock()) node->cancelFromParent();
  });
  {
    std::lock_guard lock(mu);
    if (!err) {
      link_ = std::move(link);
      return;
    }
  }
  parent_->children.fetch_sub(1, std::memory_order_relaxed);
}

void ContextNode::armDeadline(Context::Clock::time_point at, const std::shared_ptr<ContextNode>& self) {
  if (at <= Context::Clock::now()) {
    cancel(errDeadlineExceeded, errDeadlineExceeded);
    return;
  }
  auto& timer = DeadlineTimer::instance();
  const DeadlineKey key = timer.add(at, self);
  {
    std::lock_guard lock(mu);
    if (!err) {
      timer_ = key;
      return;
    }
  }
  timer.remove(key);
}

void ContextNode::cancelFromParent() {
  std::optional<Error> e, c;
  {
    std::lock_guard lock(parent_->mu);
    e = parent_->err;
    c = parent_->cause;
  }
  cancel(e.value_or(errCanceled), c.value_or(errCanceled));
}

void ContextNode::cancel(const Error& e, const Error& c) {
  std::unique_ptr<Link> link;
  std::optional<DeadlineKey> timer;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = e;
    cause = c;
    link = std::move(link_);
    timer = std::exchange(timer_, std::nullopt);
  }
  if (timer) DeadlineTimer::instance().remove(*timer);
  if (link) {
    // May run inside this very link's callback (the parent is cancelling):
    // std::stop_callback allows that and then does not wait.
    link.reset();
    parent_->children.fetch_sub(1, std::memory_order_relaxed);
  }
  source.request_stop();
}

}  // namespace detail

struct ContextAccess {
  static Context context(std::shared_ptr<detail::ContextNode> node) { return Context(std::move(node)); }
  static CancelFunc cancel(std::shared_ptr<detail::ContextNode> node) { return CancelFunc(std::move(node)); }
  static const std::shared_ptr<detail::ContextNode>& node(const Context& ctx) { return ctx.node_; }
};

bool Context::done() const noexcept { return node_ && node_->source.stop_requested(); }

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  std::lock_guard lock(node_->mu);
  return node_->err;
}

std::optional<Error> Context::cause() const {
  if (!done()) return std::nullopt;
  std::lock_guard lock(node_->mu);
  return node_->cause;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  if (!node_) return {};
  // The registration keeps the node, so a deadline still fires for it after
  // every other handle of the context is gone.
  return CancelRegistration(node_, std::make_unique<CancelRegistration::Callback>(node_->source.get_token(), std::move(fn)));
}

std::stop_token Context::stopToken() const { return node_ ? node_->source.get_token() : std::stop_token(); }

std::size_t Context::childCount() const noexcept {
  return node_ ? node_->children.load(std::memory_order_relaxed) : 0;
}

void CancelFunc::operator()() const {
  if (node_) node_->cancel(errCanceled, errCanceled);
}

void CancelFunc::operator()(Error cause) const {
  if (node_) node_->cancel(errCanceled, cause);
}

CancelableContext withCancel(const Context& parent) {
  auto node = std::make_shared<detail::ContextNode>();
  const auto& parentNode = ContextAccess::node(parent);
  if (parentNode) node->deadline = parentNode->deadline;
  node->attach(parentNode, node);
  return {ContextAccess::context(node), ContextAccess::cancel(node)};
}

CancelableContext withDeadline(const Context& parent, Context::Clock::time_point deadline) {
  if (auto inherited = parent.deadline(); inherited && *inherited <= deadline) return withCancel(parent);
  auto node = std::make_shared<detail::ContextNode>();
  node->deadline = deadline;
  node->attach(ContextAccess::node(parent), node);
  if (!node->source.stop_requested()) node->armDeadline(deadline, node);
  return {ContextAccess::context(node), ContextAccess::cancel(node)};
}

CancelableContext withTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  const auto now = Context::Clock::now();
  const auto room = Context::Clock::time_point::max() - now;
  const auto deadline = timeout >= room ? Context::Clock::time_point::max()
                                        : now + std::chrono::duration_cast<Context::Clock::duration>(timeout);
  return withDeadline(parent, deadline);
}

}  // namespace base
