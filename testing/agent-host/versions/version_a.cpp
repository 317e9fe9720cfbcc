#include "host_version.hpp"

std::string_view hostVersion() { return "1.0.0"; }
