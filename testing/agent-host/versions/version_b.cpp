#include "host_version.hpp"

std::string_view hostVersion() { return "1.1.0"; }
