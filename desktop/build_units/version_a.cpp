#include "update/build_info.hpp"

std::string_view desktop::desktopVersion() { return "1.0.0"; }
