/*
 * Stores, reads and removes text secrets in the desktop keyring through libsecret's blocking
 * calls. Each operation gets a service proxy from open(), builds the attributes that identify the
 * entry, makes one call and releases the proxy before looking at the outcome. Errors pass through
 * to_error(), which records whether opening or the access itself failed and words an unreachable
 * store differently from a failing one. The store keeps no state between calls.
 */
#include "platform/desktop/secret_service_store.h"

#include <libsecret/secret.h>

#include <string>

namespace zorvi::platform::desktop {

namespace {

// Entries are found by these two attributes; the label is what a keyring manager shows.
const SecretSchema* credential_schema() {
  // With SECRET_SCHEMA_NONE the schema's name takes part in the lookup along with the attributes.
  // Changing the name or either attribute would leave entries already stored impossible to find.
  // The null name ends the attribute list.
  static const SecretSchema schema = {
      "ai.kandro.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// No service on the bus, or a locked keyring the user did not open: the store is out of reach
// rather than failing.
bool is_unreachable(const GError* error) {
  // A GError is identified by its domain and code together. g_error_matches() returns false for a
  // null error, so to_error() can pass one on.
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
         g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Accepts a null error, for a call that failed without giving a reason: the text is then "Platform
// secure storage failure: unknown error".
CredentialError to_error(CredentialError::Stage stage, const GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  std::string description = is_unreachable(error) ? "Couldn't access platform secure storage: " + message
                                                  : "Platform secure storage failure: " + message;
  return CredentialError{stage, std::move(description)};
}

struct HashTableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

// Builds the lookup key shared by reading, writing and removing, so that all three reach the same
// entry. The arguments are name and value pairs closed by a null pointer. It takes std::string
// because libsecret needs terminated strings, which a string_view does not promise.
Attributes attributes(const std::string& service, const std::string& entry) {
  return Attributes(
      secret_attributes_build(credential_schema(), "service", service.c_str(), "entry", entry.c_str(), nullptr));
}

class SecretServiceStore final : public CredentialStore {
 protected:
  // Tells three outcomes apart: an error, an empty optional when no entry matches, and the text,
  // which may itself be empty.
  std::expected<std::optional<std::string>, CredentialError> do_read(std::string_view service,
                                                                     std::string_view entry) override {
    auto secret_service = open();
    if (!secret_service) return std::unexpected(secret_service.error());
    auto attrs = attributes(std::string(service), std::string(entry));
    GError* raw = nullptr;
    SecretValue* value = secret_service_lookup_sync(*secret_service, credential_schema(), attrs.get(), nullptr, &raw);
    // open() handed over a reference, which has to be given back on every path, so it is released
    // before the returns below.
    g_object_unref(*secret_service);
    ErrorPtr error(raw);
    if (error) return std::unexpected(to_error(CredentialError::Stage::Access, error.get()));
    // No value and no error means the entry does not exist.
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied before the value is released, since the bytes belong to it. The explicit length keeps
    // any zero bytes inside the text.
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(text));
  }

  // An existing entry with the same attributes is updated rather than duplicated. The label plays
  // no part in finding it.
  std::expected<void, CredentialError> do_write(std::string_view service, std::string_view entry,
                                                std::string_view text) override {
    auto secret_service = open();
    if (!secret_service) return std::unexpected(secret_service.error());
    std::string service_name(service), entry_name(entry);
    auto attrs = attributes(service_name, entry_name);
    // Entry "token" of service "app" is shown as "token.app".
    std::string label = entry_name + "." + service_name;
    // The length is passed because the view need not end in a zero byte. The value holds its own
    // copy of the text.
    SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    GError* raw = nullptr;
    gboolean stored = secret_service_store_sync(*secret_service, credential_schema(), attrs.get(),
                                                SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &raw);
    secret_value_unref(value);
    g_object_unref(*secret_service);
    ErrorPtr error(raw);
    // A false result without an error also counts as a failure, unlike in do_remove().
    if (!stored || error) return std::unexpected(to_error(CredentialError::Stage::Access, error.get()));
    return {};
  }

  // Removing an entry that does not exist succeeds, so callers need not check for it first.
  std::expected<void, CredentialError> do_remove(std::string_view service, std::string_view entry) override {
    auto secret_service = open();
    if (!secret_service) return std::unexpected(secret_service.error());
    auto attrs = attributes(std::string(service), std::string(entry));
    GError* raw = nullptr;
    // False without an error when nothing matched, which is not a failure here.
    (void)secret_service_clear_sync(*secret_service, credential_schema(), attrs.get(), nullptr, &raw);
    g_object_unref(*secret_service);
    ErrorPtr error(raw);
    if (error) return std::unexpected(to_error(CredentialError::Stage::Access, error.get()));
    return {};
  }

 private:
  // A fresh proxy each time (libsecret shares one underneath), opened with its session so that
  // secrets travel encrypted on the bus.
  static std::expected<SecretService*, CredentialError> open() {
    GError* raw = nullptr;
    SecretService* service =
        secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &raw);
    ErrorPtr error(raw);
    // The only place that reports Stage::Open; on success the caller owns the returned reference.
    if (!service) return std::unexpected(to_error(CredentialError::Stage::Open, error.get()));
    return service;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace zorvi::platform::desktop
