// A datagram on the direct socket that may be a STUN answer. The transaction
// id is the datagram's own (bytes 8..19), as if a query for it were waiting,
// so that the attribute walk is reached rather than stopped at the id check.
#include <algorithm>
#include <cstdlib>

#include "fuzz_target.hpp"
#include "stun/stun.hpp"

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  const base::ByteView d(data, size);
  const auto own = stun::TransactionID(d);
  if (stun::IsMessage(d) != own.has_value()) std::abort();
  stun::TxID id{};
  if (size >= stun::kHeaderLen) std::copy_n(data + 8, id.size(), id.begin());

  if (auto a = stun::ParseBindingResponse(d, id)) {
    // Only a well-formed success response to this very query gives an address.
    if (!own || *own != id || data[0] != 0x01 || data[1] != 0x01) std::abort();
    if (a->len != 4 && a->len != 16) std::abort();
  }
  // The whole input as one attribute value: only the two exact sizes decode.
  for (bool xored : {false, true})
    if (auto a = stun::decodeAddr(d, xored, id))
      if (!((size == 8 && a->len == 4) || (size == 20 && a->len == 16))) std::abort();
}
