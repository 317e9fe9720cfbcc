#pragma once
// Text for a notification body that a service reads as markup.
#include <string>
#include <string_view>

namespace notify {

// "&", "<", ">", "'" and '"' as entities, so markup shows as the text it is.
std::string escapeMarkup(std::string_view text);

}  // namespace notify
