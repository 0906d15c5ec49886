/*
 * Runs the life of a release offer from check to install. A check reads the catalog and the
 * manifest and stores an offer under a fresh id; download and install each take that offer out,
 * confirm it against the catalog again, verify access where the offer names a user, and do their
 * work. Each return after a successful take goes through put_back or drop, since otherwise the id
 * would stay marked as out. The downloaded package travels inside the offer from download to
 * install.
 */
#include "releases/release_operations.h"

#include "accounts/session_freshness.h"
#include "base/crypto.h"
#include "base/strcat.h"
#include "context/service_hosts.h"
#include "releases/release_access.h"
#include "releases/release_http.h"

namespace zorvi::releases {
namespace {

using Fail = std::unexpected<std::string>;
using Done = std::expected<void, std::string>;

// The catalog must still name the offered release for its channel.
base::Awaitable<Done> confirm_release_offered(const PendingRelease& offer) {
  auto fetch = fetch_release_catalog(offer.dev);
  auto catalog = co_await std::move(fetch);
  if (!catalog) co_return Fail(catalog.error());
  auto reference = select_release_reference(*catalog, offer.channel);
  // A channel that names no release at all counts as withdrawn too. kWithdrawn begins with
  // kWithdrawnPrefix, and settle_unconfirmed relies on that to tell this failure from a failed
  // fetch.
  if (!reference || reference->release_id != offer.release_id) co_return Fail(std::string(kWithdrawn));
  co_return Done{};
}

// After a failed confirmation: a withdrawn release is dropped, anything else comes back as it was.
void settle_unconfirmed(ReleaseChannelState& offers, std::string id, PendingRelease offer, const std::string& failure) {
  if (failure.starts_with(kWithdrawnPrefix)) {
    offers.drop(id);
  } else {
    // A failed fetch says nothing about the release, so the offer stays usable for another try,
    // unless it was discarded in the meantime.
    offers.put_back(std::move(id), std::move(offer));
  }
}

// Call this only for an offer with expected_uid set; the value is read without a test.
base::Awaitable<Done> verify_offer_access(ReleaseEnvironment& env, const PendingRelease& offer) {
  auto verify = verify_release_access(env.accounts, *offer.expected_uid, offer.dev, offer.channel == Channel::Alpha);
  co_return co_await std::move(verify);
}

}  // namespace

base::Awaitable<std::expected<platform::OrderedJson, std::string>> check_release_channel(ReleaseEnvironment& env,
                                                                                  ReleaseCheckArgs args) {
  const bool alpha = args.channel == Channel::Alpha;
  // Alpha without a user ends here, before any request is sent. Stable without a user skips both
  // access checks.
  if (alpha && !args.expected_uid) co_return Fail(std::string(kSignInForAlpha));
  if (args.expected_uid) {
    auto verify = verify_release_access(env.accounts, *args.expected_uid, args.dev, alpha);
    if (auto ok = co_await std::move(verify); !ok) co_return Fail(ok.error());
  }
  auto fetch = fetch_release_catalog(args.dev);
  auto catalog = co_await std::move(fetch);
  if (!catalog) co_return Fail(catalog.error());
  auto reference = select_release_reference(*catalog, args.channel);
  if (!reference) co_return platform::OrderedJson{{"kind", "no-release"}};
  // The reference is validated against the downloads host before the manifest address it yields is
  // requested.
  auto manifest_url = validate_release_reference(*reference, context::service_hosts().downloads_host);
  if (!manifest_url) co_return Fail(manifest_url.error());

  // Both parts must hold. Asking for Alpha while running Stable is a switch if the release ids
  // differ; if both channels name the release that is already running, it is not.
  const bool channel_switch = args.channel != args.running_channel && reference->release_id != args.running_release_id;
  const bool recovery = reference->recovery;
  // The flags are captured by value because the rule is moved into the update check.
  VersionRule rule = [channel_switch, recovery](const base::SemVer& running, const base::SemVer& manifest) {
    return release_version_rule(running, manifest, channel_switch, recovery);
  };
  auto check = check_for_update(env.settings.updater, *manifest_url, std::move(rule),
                                std::chrono::duration_cast<std::chrono::milliseconds>(kReleaseRequestTimeout));
  auto update = co_await std::move(check);
  if (!update) co_return Fail(update.error());
  // The outer test was for a failed check; an empty inner value means that the check worked and
  // found nothing to install.
  if (!*update) co_return platform::OrderedJson{{"kind", "up-to-date"}};
  if ((*update)->version != reference->version) co_return Fail(std::string(kManifestVersionDiffers));
  // Access is asked for again after the catalog and manifest requests, so that access lost
  // meanwhile stops the offer before it is stored.
  if (args.expected_uid) {
    auto verify = verify_release_access(env.accounts, *args.expected_uid, args.dev, alpha);
    if (auto ok = co_await std::move(verify); !ok) co_return Fail(ok.error());
  }

  std::string id = base::uuid_v4();
  PendingRelease offer;
  offer.update = std::move(**update);
  offer.release_id = reference->release_id;
  offer.expected_uid = args.expected_uid;
  offer.channel = args.channel;
  offer.dev = args.dev;
  // The id is passed as a copy because the answer below needs it too. The front end gets only this
  // id and a description; the update handle stays in the state.
  env.offers.insert(id, std::move(offer));

  platform::OrderedJson described = platform::OrderedJson::object();
  described["id"] = id;
  described["releaseId"] = reference->release_id;
  described["version"] = reference->version;
  described["catalogRevision"] = catalog->revision;
  platform::OrderedJson result = platform::OrderedJson::object();
  result["kind"] = "offer";
  result["offer"] = std::move(described);
  co_return result;
}

base::Awaitable<Done> download_release(ReleaseEnvironment& env, std::string id) {
  // An id that another download or install has out is not in the map, so a second call for it ends
  // with kOfferExpired as an unknown id does.
  auto taken = env.offers.take(id);
  if (!taken) co_return Fail(std::string(kOfferExpired));
  PendingRelease offer = std::move(*taken);

  auto confirm = confirm_release_offered(offer);
  if (auto ok = co_await std::move(confirm); !ok) {
    settle_unconfirmed(env.offers, id, std::move(offer), ok.error());
    co_return Fail(ok.error());
  }
  if (offer.expected_uid) {
    auto verify = verify_offer_access(env, offer);
    if (auto ok = co_await std::move(verify); !ok) {
      env.offers.drop(id);
      co_return Fail(ok.error());
    }
  }

  std::uint64_t downloaded = 0;
  // The callback refers to env, id and the counter in this frame, so it may be used only until the
  // download's await is over.
  auto report = [&env, &id, &downloaded](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    // Chunks arrive as sizes and are reported as a running sum: 4000 and then 6000 of 10000 are
    // sent as 4000 and 10000. An unknown total is sent as null.
    downloaded += chunk;
    platform::OrderedJson progress = platform::OrderedJson::object();
    progress["id"] = id;
    progress["downloaded"] = downloaded;
    progress["total"] = total ? platform::OrderedJson(*total) : platform::OrderedJson(nullptr);
    if (env.emit_progress) env.emit_progress(progress);
  };
  auto download = download_update(offer.update, report, env.settings.download_inactivity_limit);
  auto bytes = co_await std::move(download);
  if (!bytes) {
    // A stalled transfer ends as any failed download does: the offer goes, and a new check
    // makes another.
    env.offers.drop(id);
    co_return Fail(bytes.error());
  }
  // A transfer can take long, so access is verified once more before the bytes are kept; a failure
  // drops the offer together with them.
  if (offer.expected_uid) {
    auto verify = verify_offer_access(env, offer);
    if (auto ok = co_await std::move(verify); !ok) {
      env.offers.drop(id);
      co_return Fail(ok.error());
    }
  }
  offer.downloaded = std::move(*bytes);
  // If the offer was discarded during the transfer, put_back lets it and its package go.
  env.offers.put_back(std::move(id), std::move(offer));
  co_return Done{};
}

base::Awaitable<Done> install_release(ReleaseEnvironment& env, std::string id) {
  auto taken = env.offers.take(id);
  if (!taken) co_return Fail(std::string(kOfferExpired));
  PendingRelease offer = std::move(*taken);

  auto confirm = confirm_release_offered(offer);
  if (auto ok = co_await std::move(confirm); !ok) {
    settle_unconfirmed(env.offers, id, std::move(offer), ok.error());
    co_return Fail(ok.error());
  }
  if (offer.expected_uid) {
    // The uid and token come from the session as it is now, and the uid is passed along with the
    // one the offer was made for.
    auto session_op = accounts::current_id_token_and_uid(env.accounts);
    auto session = co_await std::move(session_op);
    std::expected<void, std::string> access;
    if (!session) {
      access = Fail(session.error());
    } else {
      auto verify = verify_access_for_session(session->uid, session->id_token, *offer.expected_uid, offer.dev,
                                              offer.channel == Channel::Alpha);
      access = co_await std::move(verify);
    }
    if (!access) {
      // Unlike in download_release, a failed session or access check returns the offer with its
      // package, so the install can be tried again without another download.
      env.offers.put_back(std::move(id), std::move(offer));
      co_return Fail(access.error());
    }
  }
  // This test comes after the confirmation and the access check, so their failures are the ones
  // reported when the package is missing as well.
  if (!offer.downloaded) {
    env.offers.drop(id);
    co_return Fail(std::string(kNotDownloaded));
  }

  std::string bytes = std::move(*offer.downloaded);
  // Moving the string out leaves the optional engaged with an unspecified value, so it is reset to
  // show that no package is held.
  offer.downloaded.reset();
  auto install = run_installer(env.settings.installer_command, offer.update.signature, bytes);
  auto installed = co_await std::move(install);
  if (!installed) {
    // The installer failed, so the bytes go back into the offer before it is returned; without
    // them the next install would end with kNotDownloaded.
    offer.downloaded = std::move(bytes);
    env.offers.put_back(std::move(id), std::move(offer));
    co_return Fail(installed.error());
  }
  // The id is cleared before the exit callback runs, as that call may not return. Where no
  // callback is set, the install simply completes.
  env.offers.drop(id);
  if (env.exit_process) env.exit_process(0);
  co_return Done{};
}

void discard_release(ReleaseChannelState& offers, std::string_view id) { offers.discard(id); }

}  // namespace zorvi::releases
