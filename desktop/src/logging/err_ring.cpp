#include "logging/err_ring.hpp"

#include "base/time.hpp"
#include "logging/redact.hpp"

namespace desktop {

void errRing::add(std::string s) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(s));
  while (items_.size() > max_) items_.pop_front();
}

std::vector<std::string> errRing::list() const {
  std::lock_guard lock(mu_);
  return {items_.begin(), items_.end()};
}

void ringHandler::handle(const base::LogRecord& record, std::string_view line) {
  if (static_cast<int>(record.level) >= static_cast<int>(base::Level::Warn)) {
    std::string entry = base::formatRFC3339(record.time);
    entry += ' ';
    entry += base::formatLevel(record.level);
    entry += ' ';
    entry += record.message;
    for (const auto& attr : record.attrs) {
      entry += ' ';
      entry += attr.key;
      entry += '=';
      entry += attr.value.text();
    }
    ring_->add(redactSecrets(entry));
  }
  next_->handle(record, line);
}

}  // namespace desktop
