/*
 * Gives out one shared registry, built once on the first call.
 */
#include "accounts/pending_connections.h"

namespace zorvi::accounts {

PendingConnections& PendingConnections::global() {
  static PendingConnections registry;
  return registry;
}

}  // namespace zorvi::accounts
