#pragma once
// The shared catalogue, merged from this unit's compiled-in source tables.
#include "i18n/catalogue.hpp"

namespace i18n::detail {

// Built on first use; never changes afterwards.
const Catalogue& catalogue();

}  // namespace i18n::detail
