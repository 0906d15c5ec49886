/*
 * Builds the two kinds of address that artefact and meeting-audio requests go to. Each builder
 * trims the base, holds it against the configured hosts, checks the identifier and only then joins
 * the parts. A refusal comes back as a fixed text, with the base judged before the identifier.
 */
#include "frontdata/artefact_address.h"

#include "base/strcat.h"
#include "base/url.h"
#include "base/url_encoding.h"
#include "meetings/meeting_audio_upload.h"

namespace zorvi::frontdata {

using base::cat;

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

namespace {

bool is_content_base(const base::Url& url, const context::ServiceAddress& hosts) {
  // A path is appended to the base as text, so after a query or fragment it would become part of
  // that instead of the path.
  if (url.has_credentials() || url.query() || url.fragment()) return false;
#if defined(ZORVI_TEST_HOOKS)
  // Local fakes without TLS; a packaged build has no such exception.
  if (url.scheme() == "http" && url.host_kind() == base::Url::HostKind::Ipv4 && url.host() == "127.0.0.1") return true;
#endif
  return url.scheme() == "https" && !url.port() && url.host_kind() == base::Url::HostKind::Domain &&
         (url.host() == hosts.production || url.host() == hosts.development);
}

}  // namespace

std::expected<std::string, std::string_view> artefact_download_url(std::string_view cdn_base, std::string_view id,
                                                                   const context::ServiceAddress& content_hosts) {
  auto base = base::Url::parse(trim_trailing_slashes(cdn_base));
  if (!base || !is_content_base(*base, content_hosts)) return std::unexpected(kDownloadAddressNotAllowed);
  // Dots need no percent-encoding, and URL paths treat "." and ".." as steps, so such an id would
  // name another resource.
  if (id.empty() || id == "." || id == "..") return std::unexpected(kFileIdInvalid);
  // The parsed form of a bare host ends in "/", so it is trimmed again to avoid a double slash.
  return cat(trim_trailing_slashes(base->href()), "/artefacts/", base::percent_encode_component(id), "/download");
}

std::expected<std::string, std::string_view> meeting_audio_resolve_url(std::string_view api_base,
                                                                       std::string_view meeting_id,
                                                                       std::uint32_t segment, std::string_view ext,
                                                                       const context::ServiceAddress& api_hosts) {
  auto base = meetings::allowed_api_base(trim_trailing_slashes(api_base), api_hosts);
  if (!base) return std::unexpected(base.error());
  if (!meetings::is_meeting_id(meeting_id)) return std::unexpected(meetings::kMeetingIdInvalid);
  // Only the origin of the base is used; a path in it is dropped. The meeting id goes in unencoded
  // and relies on the check above.
  return cat(base->origin(), "/meetings/", meeting_id, "/audio/", segment, "?ext=", base::percent_encode_component(ext));
}

}  // namespace zorvi::frontdata
