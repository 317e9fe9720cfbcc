#include "sys_error.hpp"

#include <cstring>
#include <string>

namespace config::detail {

base::Error sysError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = ::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return base::Error(std::move(text));
}

}  // namespace config::detail
