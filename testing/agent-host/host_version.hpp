#pragma once
// The version the host runs as: one small translation unit per build, so
// that hosts of different versions are links of the same objects.
#include <string_view>

std::string_view hostVersion();
