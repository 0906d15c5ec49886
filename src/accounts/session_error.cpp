/*
 * Picks the user's sentence for a session failure: a fixed text for three of the kinds, the
 * error's own text for Other.
 */
#include "accounts/session_error.h"

namespace zorvi::accounts {

std::string session_error_message(const SessionError& error) {
  switch (error.kind) {
    case SessionError::Kind::NotSignedIn: return std::string(kNotSignedIn);
    case SessionError::Kind::Expired: return std::string(kSessionExpired);
    case SessionError::Kind::Unreachable: return std::string(kCouldNotReachZorvi);
    case SessionError::Kind::Other: break;
  }
  return error.text;
}

}  // namespace zorvi::accounts
