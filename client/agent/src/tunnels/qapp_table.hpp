#pragma once
// App routing: "qapp://" targets resolve to a running replica of an app's
// service. App deployment is not part of this build, so the table stays empty
// and every such target resolves to "qapp://unavailable".
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace agent::tunnels {

inline constexpr std::string_view qappUnavailable = "qapp://unavailable";

class qappTable {
 public:
  // Replica addresses ("host:port") of one app service.
  void set(const std::string& appID, const std::string& service, std::vector<std::string> replicas);
  // The next replica in turn, or empty.
  std::string next(const std::string& appID, const std::string& service);

 private:
  struct entry {
    std::vector<std::string> replicas;
    std::uint64_t turn = 0;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, entry> entries_;
};

// "http://" + the next replica for "qapp://<app>/<service>" (one trailing "/"
// allowed), else "qapp://unavailable". `table` may be null.
std::string qappBase(qappTable* table, std::string_view target);

}  // namespace agent::tunnels
