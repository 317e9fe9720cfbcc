#pragma once
// Socket failures as errors: the reasons callers tell apart are the named
// errors of errors.hpp, the rest the system's text in lower case.
#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <string>

#include "base/error.hpp"

namespace dockerapi {

base::Error sysError(const boost::system::error_code& ec);

// Before a client handshake: a host name goes out as SNI and must be named
// by the peer's certificate; an IP literal must be one of its addresses.
base::Result<void> setPeerName(SSL* ssl, const std::string& host);

}  // namespace dockerapi
