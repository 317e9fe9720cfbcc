#pragma once
// What the TUN drivers share: the limit of one system command, running a
// configuration step whose failure names the tool, and making the TUN
// device with the refusal for missing rights told apart.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tun/device.hpp"
#include "wgnet/os_net.hpp"

namespace wgnet::detail {

// Each system command of a driver runs at most this long, then its group is killed.
inline constexpr std::chrono::seconds kCmdLimit{5};

// Runs one step under kCmdLimit; on failure `failFormat` ("ip basarisiz: %s")
// with the first line of its output or its error.
boost::asio::awaitable<std::optional<base::Error>> runStep(const CmdRunner& runner, std::string_view failFormat,
                                                           std::string program, std::vector<std::string> args);

// An undo that runs the command under kCmdLimit and ignores how it went.
UndoFn commandUndo(CmdRunner runner, std::string program, std::vector<std::string> args);

// The system's TUN device; a refusal for missing rights becomes `rootText`,
// any other failure `failFormat` ("tun olusturulamadi: %w").
base::Result<std::unique_ptr<tun::Device>> createTunDevice(const std::string& name, int mtu, std::string_view rootText,
                                                           std::string_view failFormat);

}  // namespace wgnet::detail

namespace wgnet::detail {

// A network mask's prefix length: 0 when its ones do not form one leading run.
int maskBits(std::span<const std::uint8_t> mask);

// The Linux driver with the folder whose presence tells that systemd-resolved
// runs ("/run/systemd/resolve" for linuxOS).
std::shared_ptr<OSNet> linuxOSAt(CmdRunner runner, std::string resolvedRunDir);

}  // namespace wgnet::detail
