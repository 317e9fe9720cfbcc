#pragma once
// The desktop catalogue's source tables, compiled in from data/ in merge
// order: messages, messages_ext, messages_setup, messages_share.
#include <span>

#include "i18n/catalogue.hpp"

namespace desktop::detail {

std::span<const i18n::SourceTable> messageTables();

// The tables merged; built on first use and only read afterwards.
const i18n::Catalogue& messageCatalogue();

}  // namespace desktop::detail
