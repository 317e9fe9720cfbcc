#include "base/worker_pool.hpp"

#include <algorithm>
#include <thread>

namespace base {

boost::asio::thread_pool& workerPool() {
  static boost::asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
  return pool;
}

}  // namespace base
