#pragma once
// quarno-installed-agent for a test: started on a socket path with a reply
// table the test writes (and may rewrite while it runs), its request log
// read back line by line.
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/child_process.hpp"

namespace stdio_test {

class InstalledAgent {
 public:
  // `prefix` runs before the program (setpriv and its flags, say); its first word is a path.
  static base::Result<std::unique_ptr<InstalledAgent>> start(std::filesystem::path socket, std::filesystem::path table,
                                                             const std::string& tableJSON, std::string mode = "0600",
                                                             std::vector<std::string> prefix = {}) {
    auto self = std::unique_ptr<InstalledAgent>(new InstalledAgent(socket, table));
    self->setTable(tableJSON);
    fixtures::ChildOptions o;
    std::vector<std::string> args{"--socket", socket.string(), "--table", table.string(), "--mode", mode};
    if (prefix.empty()) {
      o.program = QN_INSTALLED_AGENT_PATH;
    } else {
      o.program = prefix.front();
      o.args.assign(prefix.begin() + 1, prefix.end());
      o.args.push_back(QN_INSTALLED_AGENT_PATH);
    }
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto child = fixtures::ChildProcess::start(std::move(o));
    if (!child) return base::fail(std::move(child.error()));
    self->child_ = std::make_unique<fixtures::ChildProcess>(std::move(*child));
    auto ready = self->child_->awaitJSON([](const boost::json::object& o) { return o.contains("listening"); },
                                         std::chrono::seconds(10));
    if (!ready) return base::fail(std::move(ready.error()));
    return self;
  }

  const std::filesystem::path& socket() const { return socket_; }

  // Replaces the table as a whole, so the stand-in never reads half of it.
  void setTable(const std::string& json) {
    const auto tmp = table_.string() + ".tmp";
    std::ofstream(tmp) << json;
    std::filesystem::rename(tmp, table_);
  }

  // The ops asked for so far, in order, after `settle` without a new request.
  std::vector<std::string> ops(std::chrono::milliseconds settle = std::chrono::milliseconds(150)) {
    for (;;) {
      auto line = child_->readJSON(settle);
      if (!line) break;
      if (auto* o = line->if_object(); o && o->contains("op")) seen_.emplace_back(o->at("op").as_string());
    }
    return seen_;
  }
  std::size_t count(const std::string& op) {
    std::size_t n = 0;
    for (const auto& o : ops()) n += o == op;
    return n;
  }

 private:
  InstalledAgent(std::filesystem::path socket, std::filesystem::path table)
      : socket_(std::move(socket)), table_(std::move(table)) {}
  std::filesystem::path socket_, table_;
  std::unique_ptr<fixtures::ChildProcess> child_;
  std::vector<std::string> seen_;
};

}  // namespace stdio_test
