#include "host_version.hpp"

std::string_view hostVersion() { return "dev"; }
