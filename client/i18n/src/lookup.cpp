#include "catalogue.hpp"
#include "i18n/i18n.hpp"

namespace i18n {

std::string lookup(const Catalogue& catalogue, std::string_view lang, std::string_view key,
                   std::span<const base::Arg> args) {
  const Texts* texts = catalogue.find(key);
  if (texts == nullptr) return std::string(key);
  const std::string* text = &(*texts)[columnFor(lang)];
  if (text->empty()) text = &(*texts)[columnFor("en")];
  if (args.empty()) return *text;
  return base::vsprintf(*text, args);
}

std::string vTL(std::string_view lang, std::string_view key, std::span<const base::Arg> args) {
  return lookup(detail::catalogue(), lang, key, args);
}

}  // namespace i18n
