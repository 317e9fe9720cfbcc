#include <utility>

#include "os_net_fakes.hpp"

namespace wgnet::testing {
namespace {

boost::asio::awaitable<CmdOutput> answer(CmdOutput out) { co_return out; }

class NamedDevice final : public tun::Device {
 public:
  explicit NamedDevice(std::string name) : name_(std::move(name)) {}
  base::Result<std::size_t> Read(std::span<const std::span<std::byte>>, std::span<std::size_t>, std::size_t) override {
    return base::fail(tun::errClosed());
  }
  base::Result<std::size_t> Write(std::span<const std::span<const std::byte>>, std::size_t) override {
    return base::fail(tun::errClosed());
  }
  base::Result<int> MTU() override { return 1280; }
  base::Result<std::string> Name() override { return name_; }
  base::Result<tun::Event> NextEvent() override { return base::fail(tun::errClosed()); }
  int File() override { return -1; }
  base::Result<void> Close() override { return {}; }
  std::size_t BatchSize() override { return 1; }

 private:
  std::string name_;
};

}  // namespace

CmdRunner recordingRunner(std::shared_ptr<runnerRecord> rec) {
  return [rec](base::Context, std::string program, std::vector<std::string> args) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    rec->lines.push_back(line);
    CmdOutput out;
    for (const auto& [start, reply] : rec->answers)
      if (line.starts_with(start)) out = reply;
    return answer(std::move(out));
  };
}

std::unique_ptr<tun::Device> namedDevice(std::string name) { return std::make_unique<NamedDevice>(std::move(name)); }

}  // namespace wgnet::testing
