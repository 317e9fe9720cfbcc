// The name rules of file transfer against any bytes: each function keeps the
// promises the others rely on.
#include "protocol/file_names.hpp"

#include <cstdlib>
#include <string_view>

#include "fuzz_target.hpp"

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  const bool plain = protocol::checkPlainName(name).has_value();
  if (protocol::ValidExistingFileName(name) && !plain) std::abort();

  auto clean = protocol::SanitizeFileName(name);
  if (clean) {
    // A cleaned name is plain, short and free of what Windows forbids. (A
    // device base is checked before the cut, so a long name that the cut
    // shortens to one, such as "COM1" and 250 spaces and a letter, keeps it.)
    if (!plain || clean->size() > 200 || !protocol::ValidExistingFileName(*clean)) std::abort();
    if (clean->find_first_of("\"*:<>?|") != std::string::npos) std::abort();
    if (clean->back() == ' ' || clean->back() == '.' || clean->front() == ' ') std::abort();
    for (int n : {1, 999}) {
      if (!protocol::checkPlainName(protocol::UniqueFileName(*clean, n))) std::abort();
    }
  } else if (!clean.error().is(protocol::errInvalidFileName)) {
    std::abort();
  }
}
