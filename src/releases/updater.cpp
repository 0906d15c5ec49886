#include "releases/updater.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/parallel_group.hpp>

#include "base/json.h"
#include "base/strcat.h"
#include "base/time.h"
#include "context/app_context.h"
#include "releases/installer.h"
#include "releases/minisign.h"
#include "releases/release_http.h"

namespace zorvi::releases {
namespace {

using base::cat;
using Fail = std::unexpected<std::string>;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string user_agent() { return cat("zorvi-desktop/", context::kVersionText); }

std::string status_text(int status) {
  std::string_view phrase = base::canonical_reason_phrase(status);
  return cat(status, " ", phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

struct Transfer {
  std::mutex mu;
  std::string bytes;  // the package as it arrives, verified where it lies
  std::optional<std::uint64_t> total;
  int status = 0;
  std::optional<std::string> refused;  // a rule of ours stopped the transfer
  std::atomic<std::uint64_t> received{0};
};

// Ends when fewer than one byte per second arrived over a whole `limit`.
base::Awaitable<void> watch_inactivity(std::shared_ptr<Transfer> transfer, std::chrono::nanoseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  const std::uint64_t least = seconds > 1 ? static_cast<std::uint64_t>(seconds) : 1;
  std::uint64_t before = transfer->received.load();
  for (;;) {
    co_await base::sleep_for(limit);
    std::uint64_t now = transfer->received.load();
    if (now - before < least) co_return;
    before = now;
  }
}

}  // namespace

std::strong_ordering compare_build(const base::SemVer& a, const base::SemVer& b) {
  const std::size_t n = std::min(a.build.size(), b.build.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.build[i];
    const std::string& y = b.build[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Leading zeros are allowed in build metadata: compare by value, then by spelling.
      std::string_view xs = x, ys = y;
      while (xs.size() > 1 && xs.front() == '0') xs.remove_prefix(1);
      while (ys.size() > 1 && ys.front() == '0') ys.remove_prefix(1);
      if (xs.size() != ys.size()) return xs.size() <=> ys.size();
      if (auto c = xs.compare(ys); c != 0) return c <=> 0;
      if (auto c = x.compare(y); c != 0) return c <=> 0;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y); c != 0) {
      return c <=> 0;
    }
  }
  return a.build.size() <=> b.build.size();
}

bool release_version_rule(const base::SemVer& running, const base::SemVer& manifest, bool channel_switch,
                          bool recovery) {
  if (channel_switch) return true;
  if (recovery) return !(running == manifest);
  auto order = base::compare_precedence(manifest, running);
  if (order != 0) return order > 0;
  return compare_build(manifest, running) > 0;
}

std::expected<std::optional<UpdateHandle>, std::string> read_update_manifest(std::string_view body,
                                                                             const UpdaterConfig& config,
                                                                             const VersionRule& rule) {
  auto doc = base::parse_strict(body, false);
  if (!doc || !doc->is_object()) return Fail("The update manifest is not a JSON object.");
  auto version_it = doc->find("version");
  if (version_it == doc->end() || !version_it->is_string()) return Fail("The update manifest has no version.");
  auto version = base::SemVer::parse(version_it->get<std::string>());
  if (!version) return Fail(cat("The update manifest's version is invalid: ", version.error()));
  if (auto date = doc->find("pub_date"); date != doc->end() && !date->is_null()) {
    if (!date->is_string() || !base::parse_rfc3339(date->get<std::string>())) {
      return Fail("The update manifest's pub_date is not an RFC 3339 time.");
    }
  }
  std::string url, signature;
  if (auto platforms = doc->find("platforms"); platforms != doc->end() && !platforms->is_null()) {
    if (!platforms->is_object()) return Fail("The update manifest's platforms are not an object.");
    const base::OrderedJson* entry = nullptr;
    for (auto key : kManifestPlatformKeys) {
      if (auto it = platforms->find(std::string(key)); it != platforms->end()) {
        entry = &*it;
        break;
      }
    }
    if (entry == nullptr) return Fail("The update manifest has no entry for linux-x86_64.");
    if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
        !entry->contains("signature") || !(*entry)["signature"].is_string()) {
      return Fail("The update manifest's linux-x86_64 entry needs a url and a signature.");
    }
    url = (*entry)["url"].get<std::string>();
    signature = (*entry)["signature"].get<std::string>();
  } else {
    auto u = doc->find("url");
    auto s = doc->find("signature");
    if (u == doc->end() || !u->is_string() || s == doc->end() || !s->is_string()) {
      return Fail("The update manifest has no entry for linux-x86_64.");
    }
    url = u->get<std::string>();
    signature = s->get<std::string>();
  }
  auto parsed_url = base::Url::parse(url);
  if (!parsed_url || (parsed_url->scheme() != "https" && parsed_url->scheme() != "http")) {
    return Fail("The update manifest's download address is not a valid URL.");
  }
  if (!is_release_address(*parsed_url)) return Fail(std::string(kPackageAddressNotHttps));
  auto running = base::SemVer::parse(config.running_version);
  if (!running) return Fail(cat("The running version is invalid: ", running.error()));
  if (!rule(*running, *version)) return std::optional<UpdateHandle>{};
  UpdateHandle handle;
  handle.version = version->to_string();
  handle.download_url = parsed_url->href();
  handle.signature = std::move(signature);
  handle.pubkey = config.pubkey;
  return std::optional<UpdateHandle>(std::move(handle));
}

base::Awaitable<std::expected<std::optional<UpdateHandle>, std::string>> check_for_update(
    UpdaterConfig config, base::Url manifest_url, VersionRule rule, std::chrono::milliseconds timeout) {
  if (manifest_url.scheme() != "https") co_return Fail("The update endpoint must use https.");
  base::HttpClientOptions options;
  options.timeout = timeout;
  options.user_agent = user_agent();
  options.https_redirects_only = true;
  base::HttpClient client(std::move(options));
  auto request = base::HttpRequest::get(manifest_url.href());
  request.header("Accept", "application/json");
  auto exchange = capped_get(client, std::move(request), kReleaseDocumentLimit, kManifestTooLarge);
  auto answer = co_await std::move(exchange);
  if (!answer) {
    if (!answer.error().error) co_return Fail(std::move(answer.error().text));
    if (answer.error().error->redirect_not_https) co_return Fail(std::string(kNotHttps));
    co_return Fail(cat("Could not fetch the update manifest: ", answer.error().error->message));
  }
  if (answer->status == 204) co_return std::optional<UpdateHandle>{};
  if (answer->status < 200 || answer->status > 299) {
    co_return Fail(cat("Update manifest request failed with status: ", status_text(answer->status)));
  }
  co_return read_update_manifest(answer->body, config, rule);
}

std::optional<std::uint64_t> announced_length(const base::HttpHeaders& headers) {
  auto value = headers.get("content-length");
  if (!value || !all_digits(*value) || value->size() > 20) return std::nullopt;
  try {
    std::size_t used = 0;
    unsigned long long n = std::stoull(*value, &used, 10);
    if (used != value->size()) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

base::Awaitable<std::expected<std::string, std::string>> download_update(const UpdateHandle& update, ChunkReport report,
                                                                         std::chrono::nanoseconds inactivity_limit,
                                                                         std::size_t limit) {
  namespace asio = boost::asio;
  base::HttpClientOptions options;
  options.user_agent = user_agent();
  options.https_redirects_only = true;
  base::HttpClient client(std::move(options));
  auto request = base::HttpRequest::get(update.download_url);
  request.headers = update.headers;
  if (!request.headers.contains("accept")) request.headers.set("Accept", "application/octet-stream");

  auto transfer = std::make_shared<Transfer>();
  auto on_head = [transfer, limit](const base::HttpResponseHead& head) {
    transfer->status = head.status;
    transfer->total = announced_length(head.headers);
    if (head.status < 200 || head.status > 299) return false;
    if (!is_release_address(head.url)) {
      transfer->refused = std::string(kNotHttps);
      return false;
    }
    if (transfer->total && *transfer->total > limit) {
      transfer->refused = std::string(kPackageTooLarge);
      return false;
    }
    // Room for the whole package at once: growing by doubling would hold up to twice its size.
    std::lock_guard lock(transfer->mu);
    if (transfer->total) transfer->bytes.reserve(static_cast<std::size_t>(*transfer->total));
    return true;
  };
  auto on_chunk = [transfer, report, limit](std::string_view chunk) {
    std::lock_guard lock(transfer->mu);
    if (transfer->bytes.size() + chunk.size() > limit) {
      transfer->refused = std::string(kPackageTooLarge);
      return false;
    }
    transfer->received += chunk.size();
    if (report) report(chunk.size(), transfer->total);
    transfer->bytes.append(chunk);
    return true;
  };

  auto executor = co_await asio::this_coro::executor;
  auto race = asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, client.async_send_streamed(std::move(request), on_chunk, on_head),
                                 asio::deferred),
                  asio::co_spawn(executor, watch_inactivity(transfer, inactivity_limit), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, transfer_error, result, watch_error] = co_await std::move(race);
  if (order[0] != 0) {
    if (watch_error) std::rethrow_exception(watch_error);
    co_return Fail(std::string(kDownloadStalled));
  }
  if (transfer_error) std::rethrow_exception(transfer_error);
  if (transfer->refused) co_return Fail(std::move(*transfer->refused));
  if (transfer->status != 0 && (transfer->status < 200 || transfer->status > 299)) {
    co_return Fail(cat(kDownloadStatusFailure, status_text(transfer->status)));
  }
  if (!result && result.error().redirect_not_https) co_return Fail(std::string(kNotHttps));
  if (!result) co_return Fail(cat("The download failed: ", result.error().message));
  std::string bytes;
  {
    std::lock_guard lock(transfer->mu);
    bytes = std::move(transfer->bytes);
  }
  auto verified = verify_minisign_base64(update.pubkey, update.signature, bytes);
  if (!verified) co_return Fail(verified.error());
  co_return bytes;
}

}  // namespace zorvi::releases
