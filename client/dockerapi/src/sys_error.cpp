#include "sys_error.hpp"

#include <boost/system/errc.hpp>

#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "dockerapi/errors.hpp"

namespace dockerapi {

base::Error sysError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == errc::no_such_file_or_directory) return ErrNotExist;
  if (ec == errc::connection_refused) return ErrConnRefused;
  if (ec == errc::permission_denied || ec == errc::operation_not_permitted) return ErrPermission;
  return base::Error(base::toLowerASCII(ec ? ec.message() : "connection closed"));
}

}  // namespace dockerapi
