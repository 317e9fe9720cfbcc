#include "share_table.hpp"

#include <boost/json/array.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace json = boost::json;

namespace {

std::vector<json::object> shares;              // in creation order
std::map<std::string, std::string> listeners;  // local address -> target
std::int64_t nextShare = 1, nextPort = 41000;

std::string text(const json::object& o, const char* key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

json::object failure(std::string error) { return json::object{{"ok", false}, {"error", std::move(error)}}; }

json::object withShares(json::array list) {
  return json::object{{"ok", true}, {"service", true}, {"shares", std::move(list)}};
}

}  // namespace

json::object shareCreate(const json::object& req) {
  const json::value* spec = req.if_contains("share");
  if (!spec || !spec->is_object()) return failure("paylasim bilgisi gerekli");
  const json::object& s = spec->as_object();
  json::object info{{"id", "sh" + std::to_string(nextShare++)},
                    {"name", text(s, "name").empty() ? "stand-in-" + std::to_string(nextShare - 1) : text(s, "name")},
                    {"port", s.contains("port") ? s.at("port") : json::value(0)},
                    {"proto", text(s, "proto").empty() ? "tcp" : text(s, "proto")},
                    {"persistent", s.contains("persist") && s.at("persist").is_bool() && s.at("persist").as_bool()}};
  if (auto* to = s.if_contains("to")) info["to"] = *to;
  shares.push_back(info);
  return withShares(json::array{info});
}

json::object shareDelete(const json::object& req) {
  const std::string id = text(req, "share_id");
  for (auto it = shares.begin(); it != shares.end(); ++it) {
    if (text(*it, "id") == id || text(*it, "name") == id) {
      json::object gone = *it;
      shares.erase(it);
      return withShares(json::array{gone});
    }
  }
  return failure("paylasim bulunamadi: " + id);
}

json::object shareList(const json::object&) {
  json::array list;
  for (const auto& s : shares) list.push_back(s);
  return withShares(std::move(list));
}

json::object accessOpen(const json::object& req) {
  std::string local = text(req, "local");
  // A local address without a port gets one, as a listener would pick it.
  if (local.empty() || local.back() == ':') local = (local.empty() ? "127.0.0.1:" : local) + std::to_string(nextPort++);
  listeners[local] = text(req, "target");
  return json::object{{"ok", true}, {"service", true}, {"local", local}};
}

json::object accessClose(const json::object& req) {
  const std::string local = text(req, "local");
  if (listeners.erase(local) == 0) return failure("bu adreste IPC ile acilmis erisim dinleyicisi yok: " + local);
  return json::object{{"ok", true}, {"service", true}};
}

json::object netPaths(const json::object&) {
  json::array paths{
      json::object{{"name", "nas"}, {"ip", "100.64.0.2"}, {"online", true}, {"path", "direct"}, {"rtt_ms", 3}}};
  return json::object{{"ok", true}, {"service", true}, {"paths", std::move(paths)}};
}
