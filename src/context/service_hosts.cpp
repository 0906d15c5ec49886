/*
 * Fills one table of outside addresses at the first request and hands out that same read-only
 * object from then on. Only the download base comes from the build settings, and its host name is
 * cut out of it, so the two cannot disagree.
 */
#include "context/service_hosts.h"

#include <string_view>

#include "context/build_settings.h"

namespace zorvi::context {
namespace {

// "https://host:port/path" -> "host:port"
std::string authority_of(std::string_view base) {
  // A base without a scheme is taken from its start, and one without a path is kept to its end.
  if (std::size_t scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  return std::string(base.substr(0, base.find('/')));
}

ServiceHosts make_service_hosts() {
  ServiceHosts hosts;
  hosts.auth_base_url = {"https://auth.kandro.ai", "https://auth.dev.kandro.ai"};
  hosts.admin_base_url = {"https://admin.kandro.ai", "https://admin.dev.kandro.ai"};
  hosts.api_host = {"api.kandro.ai", "api.dev.kandro.ai"};
  // Reads api_host, so that has to be assigned first.
  hosts.api_base_url = {"https://" + hosts.api_host.production, "https://" + hosts.api_host.development};
  hosts.download_base = std::string(build_settings::kDownloadBase);
  hosts.downloads_host = authority_of(hosts.download_base);

  hosts.firebase_secure_token_base = "https://securetoken.googleapis.com";
  hosts.firebase_identity_toolkit_base = "https://identitytoolkit.googleapis.com";

  hosts.google_oauth_authorize_base = "https://accounts.google.com";
  hosts.google_oauth_token_base = "https://oauth2.googleapis.com";
  hosts.microsoft_login_base = "https://login.microsoftonline.com";
  hosts.apple_sign_in_base = "https://appleid.apple.com";

  hosts.transfer_store_domain = "amazonaws.com";
  hosts.production_transfer_bucket = "kandro-zorvi-transfers";
  hosts.staging_transfer_bucket = "kandro-zorvi-transfers-staging";
  hosts.content_host = {"cdn.kandro.ai", "cdn.dev.kandro.ai"};
  return hosts;
}

}  // namespace

const ServiceHosts& service_hosts() {
  // A local static is initialised once, even when several threads make the first call together.
  static const ServiceHosts hosts = make_service_hosts();
  return hosts;
}

}  // namespace zorvi::context
