#pragma once
#include <cstddef>
#include <cstdint>

// One input; a crash, a sanitizer report or an escaping exception is a finding.
void fuzzOne(const std::uint8_t* data, std::size_t size);
