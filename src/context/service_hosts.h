#pragma once
// Every outside service the client talks to, in one place. The maker's services come in a
// production and a development form; a command's `dev` flag (a task's `devMode`) picks one at the
// time of the call, so both are kept and no build setting chooses between them. Tests keep these
// addresses and reach local fakes through the HTTP client's test hooks.
//
// Bases are https origins without a trailing "/"; callers append paths that begin with "/".
#include <string>

namespace zorvi::context {

struct ServiceAddress {
  std::string production;
  std::string development;

  const std::string& pick(bool dev) const { return dev ? development : production; }
};

struct ServiceHosts {
  // ---- the maker's services

  // Authentication service: sign-in, profile, sessions ("/profile", "/auth/oauth", ...).
  ServiceAddress auth_base_url;
  // Administration site; only its single-sign-on page ("/sso/desktop").
  ServiceAddress admin_base_url;
  // API host names, as the meeting-audio allow-list compares them.
  ServiceAddress api_host;
  // "https://" followed by `api_host`: tasks, meeting audio, release access.
  ServiceAddress api_base_url;
  // Download service (ZORVI_DOWNLOAD_BASE), one host for both: the updater manifest
  // "/zorvi-desktop/latest.json", the release catalog "/zorvi-desktop/channels.json" (development:
  // "/zorvi-desktop/staging/channels.json") and the release manifests it names.
  std::string download_base;
  std::string downloads_host;  // `download_base` without scheme and path

  // ---- Firebase Authentication REST (the same project in both environments)

  std::string firebase_secure_token_base;      // "/v1/token"
  std::string firebase_identity_toolkit_base;  // "/v1/accounts:signInWithIdp", "/v1/accounts:signInWithCustomToken"

  // ---- identity providers

  std::string google_oauth_authorize_base;   // "/o/oauth2/v2/auth", opened in the browser
  std::string google_oauth_token_base;       // "/token"
  std::string microsoft_login_base;          // "/common/oauth2/v2.0/authorize", "/common/oauth2/v2.0/token"
  std::string apple_sign_in_base;            // "/auth/authorize", opened in the browser

  // ---- content hosts

  // S3-compatible storage behind the pre-signed device-transfer URLs: accepted hosts end with "."
  // and this domain; the objects live in one of the two buckets.
  std::string transfer_store_domain;
  std::string production_transfer_bucket;
  std::string staging_transfer_bucket;

  // Content service host names that artefact requests may carry the bearer token to (`cdnBase`).
  ServiceAddress content_host;

  // The error-tracking ingestion host is part of the DSN, a build setting of its own
  // (ZORVI_ERROR_TRACKING_DSN, diagnostics/error_tracking_settings.h).
};

// Built once from constants and the build settings; only read afterwards.
const ServiceHosts& service_hosts();

}  // namespace zorvi::context
