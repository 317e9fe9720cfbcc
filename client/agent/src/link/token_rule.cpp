#include "agent/token_rule.hpp"

#include "link/link.hpp"

namespace agent {

base::Result<void> checkToken(std::string_view token) { return link::checkToken(token); }

}  // namespace agent
