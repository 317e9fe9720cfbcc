#include "socket_error.hpp"

#include <boost/system/errc.hpp>
#include <string>

#include "base/sprintf.hpp"

namespace localctl {

const base::Error errNotExist = base::Error::named("no such file or directory");
const base::Error errIOTimeout = base::Error::named("i/o timeout");

base::Error sysReason(const boost::system::error_code& ec) {
  if (ec == boost::system::errc::no_such_file_or_directory) return errNotExist;
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return base::Error(std::move(text));
}

base::Error opError(std::string_view op, std::string_view path, const base::Error& cause) {
  return base::errorf("%s unix %s: %w", op, path, cause);
}

}  // namespace localctl
