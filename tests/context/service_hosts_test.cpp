#include "context/service_hosts.h"

#include <gtest/gtest.h>

#include "base/url.h"
#include "context/build_settings.h"

namespace zorvi::context {
namespace {

// Every base is an https origin with no path, no trailing "/" and nothing else, as requests are
// the base followed directly by a path.
void expect_https_origin(const std::string& base) {
  SCOPED_TRACE(base);
  auto parsed = base::Url::parse(base);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->scheme(), "https");
  EXPECT_EQ(parsed->href(), base + "/");  // the parser adds the empty path's "/" and changes nothing else
}

TEST(ServiceHosts, BasesAreHttpsOriginsAndEnvironmentsDiffer) {
  const ServiceHosts& hosts = service_hosts();
  for (const ServiceAddress* maker : {&hosts.auth_base_url, &hosts.admin_base_url, &hosts.api_base_url}) {
    expect_https_origin(maker->production);
    expect_https_origin(maker->development);
    EXPECT_NE(maker->production, maker->development);
    EXPECT_EQ(&maker->pick(false), &maker->production);
    EXPECT_EQ(&maker->pick(true), &maker->development);
  }
  for (const std::string* outside : {&hosts.firebase_secure_token_base, &hosts.firebase_identity_toolkit_base,
                                     &hosts.google_oauth_authorize_base, &hosts.google_oauth_token_base,
                                     &hosts.microsoft_login_base, &hosts.apple_sign_in_base}) {
    expect_https_origin(*outside);
  }
  EXPECT_EQ(hosts.api_base_url.production, "https://" + hosts.api_host.production);
  EXPECT_EQ(hosts.api_base_url.development, "https://" + hosts.api_host.development);
}

TEST(ServiceHosts, DownloadsComeFromTheBuildSetting) {
  const ServiceHosts& hosts = service_hosts();
  EXPECT_EQ(hosts.download_base, build_settings::kDownloadBase);
  auto parsed = base::Url::parse(hosts.download_base);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  std::string authority(parsed->host());
  if (parsed->port()) authority += ":" + std::to_string(*parsed->port());
  EXPECT_EQ(hosts.downloads_host, authority);
}

}  // namespace
}  // namespace zorvi::context
