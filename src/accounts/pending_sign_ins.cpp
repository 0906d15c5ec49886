/*
 * Returns the same registry on each call; the first call builds it.
 */
#include "accounts/pending_sign_ins.h"

namespace zorvi::accounts {

PendingSignIns& PendingSignIns::global() {
  static PendingSignIns registry;
  return registry;
}

}  // namespace zorvi::accounts
