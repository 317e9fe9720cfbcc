#include "catalogue/catalogue.hpp"

#include "catalogue/message_tables.hpp"

namespace desktop {

namespace detail {

const i18n::Catalogue& messageCatalogue() {
  static const i18n::Catalogue merged = i18n::Catalogue::merge(messageTables());
  return merged;
}

}  // namespace detail

std::string vtml(std::string_view lang, std::string_view key, std::span<const base::Arg> args) {
  return i18n::lookup(detail::messageCatalogue(), lang, key, args);
}

}  // namespace desktop
