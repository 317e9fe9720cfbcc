#pragma once
#include <string_view>

namespace shell {

// The content type of an interface file by its extension; bytes otherwise.
std::string_view contentType(std::string_view path);

}  // namespace shell
