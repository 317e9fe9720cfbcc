#pragma once
// The shared catalogue's source tables as compiled into the program, in merge
// order (generated from data/ by embed_tables.cmake).
#include <span>

#include "i18n/catalogue.hpp"

namespace i18n::detail {

std::span<const SourceTable> sourceTables();

}  // namespace i18n::detail
