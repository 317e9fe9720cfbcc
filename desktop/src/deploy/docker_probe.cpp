// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "desktop/docker_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/strings.hpp"
#include "dockerapi/client.hpp"

namespace desktop {
namespace {

namespace asio = boost::asio;

asio::awaitable<DockerProbe> probe(std::chrono::milliseconds limit) {
  auto client = dockerapi::NewFromEnv(co_await asio::this_coro::executor);
  if (!client) co_return DockerProbe{"error", client.error().text()};
  // One limit for both requests.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), limit);
  DockerProbe out;
  if (auto pinged = co_await (*client)->Ping(ctx); !pinged) {
    out = {classifyDockerErr(&pinged.error()), pinged.error().text()};
  } else if (auto info = co_await (*client)->Version(ctx); info) {
    out = {"ok", info->Version};
  } else {
    out = {"ok", ""};  // the engine answers; only its version is unknown
  }
  cancel();
  (*client)->Close();
  co_return out;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

DockerProbe probeDocker(std::chrono::milliseconds limit) {
  asio::io_context io;
  DockerProbe result{"error", "docker probe did not finish"};
  asio::co_spawn(io, probe(limit), [&result](std::exception_ptr ep, DockerProbe got) {
    if (!ep) result = std::move(got);
  });
  io.run();
  return result;
}

std::string classifyDockerErr(const base::Error* err) {
  if (err == nullptr) return "ok";
  if (auto api = dockerapi::APIError::find(*err)) return api->Status == 401 || api->Status == 403 ? "denied" : "error";
  const std::string text = base::toLowerASCII(err->text());
  if (err->is(dockerapi::ErrPermission) || contains(text, "permission denied") || contains(text, "access is denied")) {
    return "denied";
  }
  if (err->is(dockerapi::ErrNotExist) || err->is(dockerapi::ErrConnRefused) || contains(text, "no such file") ||
      contains(text, "cannot find the file") || contains(text, "cannot find the path") || contains(text, "refused")) {
    return "off";
  }
  return "error";
}

}  // namespace desktop
