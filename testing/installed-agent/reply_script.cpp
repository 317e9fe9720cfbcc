#include "reply_script.hpp"

#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>

namespace json = boost::json;

namespace {

Step stepOf(const json::value& v) {
  Step s;
  const json::object* o = v.if_object();
  if (o == nullptr) return s;
  if (auto* r = o->if_contains("reply"); r && r->is_object()) s.reply = r->as_object();
  if (auto* e = o->if_contains("error"); e && e->is_string()) s.error = std::string(e->as_string());
  if (auto* c = o->if_contains("code"); c && c->is_string()) s.code = std::string(c->as_string());
  if (auto* u = o->if_contains("unknown"); u && u->is_bool()) s.unknown = u->as_bool();
  if (auto* q = o->if_contains("silent"); q && q->is_bool()) s.silent = q->as_bool();
  if (auto* d = o->if_contains("delay_ms"); d && d->is_number()) {
    s.delay = std::chrono::milliseconds(static_cast<std::int64_t>(d->to_number<double>()));
  }
  return s;
}

}  // namespace

std::optional<Step> ReplyScript::stepFor(const std::string& op, std::int64_t n) const {
  std::ifstream in(path_);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value table = json::parse(text.str(), ec);
  if (ec || !table.is_object()) return std::nullopt;
  const json::value* entry = table.as_object().if_contains(op);
  if (entry == nullptr) return std::nullopt;
  if (const json::array* steps = entry->if_array()) {
    if (steps->empty()) return std::nullopt;
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(n - 1), steps->size() - 1);
    return stepOf((*steps)[i]);
  }
  return stepOf(*entry);
}

std::int64_t ReplyScript::count(const std::string& op) {
  std::lock_guard lock(mu_);
  return ++counts_[op];
}
