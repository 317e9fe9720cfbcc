#include "update/build_info.hpp"

std::string_view desktop::desktopVersion() { return "dev"; }
