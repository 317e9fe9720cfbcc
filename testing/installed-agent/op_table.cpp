#include "op_table.hpp"

#include <unistd.h>

#include "share_table.hpp"

namespace json = boost::json;

namespace {

json::object tunReply(bool active) {
  json::object tun{{"active", active}, {"connected", true}, {"wanted", active}, {"server_tun", true}};
  return json::object{{"ok", true}, {"service", true}, {"tun", std::move(tun)}};
}

json::object status(const json::object&) {
  return json::object{{"ok", true},
                      {"service", true},
                      {"pid", static_cast<std::int64_t>(::getpid())},
                      {"version", "stand-in"},
                      {"connected", true},
                      {"state", "connected"},
                      {"caps", json::object{{"terminal_cap", true}, {"screen_cap", true}}}};
}

}  // namespace

const std::map<std::string, OpHandler>& opTable() {
  static const std::map<std::string, OpHandler> table{
      {"status", status},
      {"net_status", [](const json::object&) { return tunReply(false); }},
      {"net_up", [](const json::object&) { return tunReply(true); }},
      {"net_down", [](const json::object&) { return tunReply(false); }},
      {"share_create", shareCreate},
      {"share_delete", shareDelete},
      {"share_list", shareList},
      {"access_open", accessOpen},
      {"access_close", accessClose},
      {"net_paths", netPaths},
  };
  return table;
}

json::object unknownOp(const std::string& op) {
  return json::object{{"ok", false}, {"error", "bilinmeyen islem: " + op}};
}
