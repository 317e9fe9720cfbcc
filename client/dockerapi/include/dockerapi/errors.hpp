#pragma once
// The engine's error replies and the system errors that callers tell apart.
//
// Every engine reply with status 400 or more becomes an APIError; callers
// find it through any wrapping (`APIError::find`) and test its Status. A
// transport failure keeps its system reason as a named cause, so "is the
// engine there at all" is a question of identity, not of wording.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace dockerapi {

struct APIError {
  int Status = 0;
  std::string Message;

  // "docker: <Message> (HTTP <Status>)", findable again with find().
  base::Error toError() const;
  // The first APIError in the chain of `err`.
  static std::optional<APIError> find(const base::Error& err);
};

// The reason of a failed socket operation ("connect: connection refused").
extern const base::Error ErrNotExist;     // "no such file or directory"
extern const base::Error ErrConnRefused;  // "connection refused"
extern const base::Error ErrPermission;   // "permission denied"

// The message of an error reply from (at most the first 64 KiB of) its body:
// the member "message" of a JSON object when it is a non-empty text, else
// the body with white space trimmed at both ends.
std::string errorMessage(std::string_view body);

// When `err` wraps an APIError 400 whose message names the engine's maximum
// or minimum supported API version: that version.
std::optional<std::string> versionMismatch(const base::Error& err);

// Dotted decimal versions, part by part; a missing or non-numeric part is 0.
int compareVersion(std::string_view a, std::string_view b);

}  // namespace dockerapi
