#include "update/build_info.hpp"

std::string_view desktop::desktopVersion() { return "1.1.0"; }
