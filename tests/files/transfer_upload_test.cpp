// The signed upload against a TLS fake of the transfer store: every host is sent to it through
// the HTTP client's test hooks, which the process reads once, so the fake lives as long as it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "file_fixture.h"
#include "files/file_dispatcher.h"
#include "files/transfer_file.h"
#include "files/transfer_upload.h"
#include "transfer_store_fake.h"
#include "support/run_to_end.h"

namespace zorvi::files {
namespace {

using testing::grant_for;
using testing::write_file;
using testsupport::FakeResponse;
using testsupport::RecordedRequest;

using testing::kObjectPath;
using testing::kRegionalHost;
using testing::TransferStoreFake;

using testsupport::run_to_end;

// Gives a result one line of text, the JSON on success or the code and message on failure, so a
// single comparison checks both parts of an error.
std::string text(const FileResult<FileJson>& r) {
  return r ? r->dump() : std::string(r.error().code) + " " + r.error().message;
}
std::string text(const FileResult<PreparedUpload>& r) {
  return r ? std::string("ready") : std::string(r.error().code) + " " + r.error().message;
}

// Sets up one granted file whose bytes, size and checksum are known, a clock that starts at a
// fixed time and settings that point at that clock. valid() gives an input that passes, prepare()
// runs the checks on an input without sending it, and the tests that send call
// upload_transfer_file with the same state and settings. Requests recorded by the shared fake are
// cleared first, so that counts start at zero.
class TransferUpload : public testing::FileTree {
 protected:
  void SetUp() override {
    dir("granted/sub");
    dir("outside");
    // 7 and 256 share no factor, so all 256 byte values occur, zero and line breaks among them; at
    // i = 37 the value is 259 % 256 = 3. A body cut at a zero byte or changed at a line break
    // would not compare equal.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 256);
    write_file(temp / "granted/report.bin", content);
    state->grants()->store.grants.push_back(grant_for(temp / "granted"));
    settings.store = {"amazonaws.com", "kandro-zorvi-transfers", "kandro-zorvi-transfers-staging"};
    settings.clock = &clock;
    TransferStoreFake::server().clear_requests();
  }

  // A signed upload for granted/report.bin that passes every check.
  UploadInput valid() {
    UploadInput in;
    in.path = canon("granted/report.bin");
    in.upload_url = std::string("https://") + kRegionalHost + kObjectPath +
                    "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=5f3e";
    // Length and checksum have to fit content, since the checks compare them with the file;
    // another size of content needs a new text here.
    in.required_headers = {
        {"content-type", "application/octet-stream"},
        {"content-length", "100000"},
        {"x-amz-checksum-sha256", checksum()},
        {"x-amz-meta-transfer_user", "user-1"},
        {"x-amz-meta-transfer_expires", "2026-01-01T00:10:00Z"},
        {"x-amz-tagging", "transfer=device"},
    };
    // Ten minutes after the clock's start, inside the window of fifteen that the case table
    // measures.
    in.expires_at = "2026-01-01T00:10:00Z";
    return in;
  }
  // The raw 32 bytes of the digest in base64, 44 characters. The hex form that prepare reports is
  // refused as a changed file.
  std::string checksum() const {
    auto d = base::sha256(content);
    return base::base64_encode(std::span<const std::uint8_t>(d.data(), d.size()));
  }
  FileResult<PreparedUpload> prepare(const UploadInput& in) {
    return prepare_upload(state->grants()->store.grants, in, none, settings);
  }

  std::string content = std::string(100'000, '\0');  // many reads of the body
  base::ManualClock clock{base::from_unix_millis(base::ManualClock::kDefaultStartUnixMillis),
                          base::ManualClock::SleepMode::Advance};  // 2026-01-01T00:00:00Z
  std::shared_ptr<FileAccessState> state =
      std::make_shared<FileAccessState>(GrantStore{}, temp / "cfg/grants.json", temp / "trash", ProtectedFolders{});
  UploadSettings settings;
};

// Where an input breaks two rules, the expected text shows which check comes first: a missing
// header is reported before a wrong checksum, a wrong length before a wrong checksum, and a wrong
// checksum before a header that isn't allowed. Moving a check in prepare_upload can therefore
// change a result here even if the rules stay the same.
TEST_F(TransferUpload, ChecksRunInOrderAndTheFirstFailureEndsIt) {
  write_file(temp / "granted/over.bin", std::string(kTransferLimitBytes + 1, 'x'));
  // Exactly at the limit the file itself is accepted; the case fails later, because 52,428,800
  // bytes don't fit the signed length of 100000.
  write_file(temp / "granted/limit.bin", std::string(kTransferLimitBytes, 'x'));
  // The file exists, so its refusal comes from the grants and not from a missing file.
  write_file(temp / "outside/other.bin", "x");
  std::filesystem::create_symlink(temp / "granted/report.bin", temp / "granted/sub/link");
  using Edit = std::function<void(UploadInput&)>;
  // Replaces a header or adds one, depending on whether the name is there. The length cases show
  // that the text is read as a decimal number that may have a plus sign: +100000 passes, while a
  // blank before or after the digits fails, and so does 0x186A0, although that is 100,000 too.
  auto header = [](std::string name, std::string value) {
    return Edit([=](UploadInput& in) { in.required_headers[name] = value; });
  };
  auto url = [](std::string u) { return Edit([=](UploadInput& in) { in.upload_url = u; }); };
  // The clock reads 2026-01-01T00:00:00Z. An expiry equal to it has already passed, 00:15:00Z is
  // still allowed and a millisecond more is refused. 02:15:00+02:00 is accepted because it is the
  // same instant as 00:15:00Z, so offsets are worked out before comparing.
  auto expires = [](std::string e) { return Edit([=](UploadInput& in) { in.expires_at = e; }); };
  const std::string ok = "ready";
  // Answers a URL that parses but isn't signed https: another scheme, a user name or password, a
  // fragment even when empty, or no signature with a value. The parameter's name is compared after
  // percent-decoding and without case, so X%2DAmz-Signature counts.
  const std::string not_signed = "INVALID_UPLOAD The destination is not a valid signed HTTPS upload.";
  // Answers a signed URL that leads elsewhere. The host must be s3 alone or with a region after a
  // dot or dash, under the configured domain; the port must be 443 or left out; the path must
  // start with one of the two buckets and then device-transfers/ in exactly that case. The bucket
  // in front of the host is refused even if it is the right one.
  const std::string not_store = "UPLOAD_DESTINATION_NOT_ALLOWED The upload destination is not the Zorvi transfer store.";
  const std::string sig = "?X-Amz-Signature=5f3e";
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  // The last two rows put a CR or LF into a header's value. Sent as it stands, the text after the
  // break would begin a header line of its own, so such an input has to fail during the checks.
  const Case cases[] = {
      {"valid", [](UploadInput&) {}, ok},
      {"outside the grants", [&](UploadInput& in) { in.path = canon("outside/other.bin"); },
       "PATH_OUTSIDE_GRANTS The path is outside the folders currently granted to Zorvi."},
      {"nothing there", [&](UploadInput& in) { in.path = canon("granted/gone.bin"); },
       "NOT_FOUND The file is unavailable."},
      {"a folder", [&](UploadInput& in) { in.path = canon("granted/sub"); },
       "INVALID_TRANSFER_FILE The transfer file is invalid."},
      {"over the limit", [&](UploadInput& in) { in.path = canon("granted/over.bin"); },
       "INVALID_TRANSFER_FILE The transfer file is invalid."},
      {"at the limit, size then differs", [&](UploadInput& in) { in.path = canon("granted/limit.bin"); },
       "TRANSFER_FILE_CHANGED The file size changed after transfer preparation."},
      {"a link is followed", [&](UploadInput& in) { in.path = canon("granted/sub/link"); }, ok},
      {"expiry text", expires("10 minutes"), "INVALID_UPLOAD The upload expiry is invalid."},
      {"expiry without offset", expires("2026-01-01T00:10:00"), "INVALID_UPLOAD The upload expiry is invalid."},
      {"expiry now", expires("2026-01-01T00:00:00Z"), "UPLOAD_EXPIRED The signed upload has expired."},
      {"expiry past", expires("2025-12-31T23:59:59.999Z"), "UPLOAD_EXPIRED The signed upload has expired."},
      {"expiry at the window", expires("2026-01-01T00:15:00Z"), ok},
      {"expiry in another offset", expires("2026-01-01T02:15:00+02:00"), ok},
      {"expiry past the window", expires("2026-01-01T00:15:00.001Z"),
       "INVALID_UPLOAD The signed upload expiry is outside the allowed window."},
      {"url text", url("not a url"), "INVALID_UPLOAD The upload URL is invalid."},
      {"http", url(std::string("http://") + kRegionalHost + kObjectPath + sig), not_signed},
      {"user name", url(std::string("https://u@") + kRegionalHost + kObjectPath + sig), not_signed},
      {"password", url(std::string("https://:p@") + kRegionalHost + kObjectPath + sig), not_signed},
      {"empty fragment", url(std::string("https://") + kRegionalHost + kObjectPath + sig + "#"), not_signed},
      {"no signature", url(std::string("https://") + kRegionalHost + kObjectPath + "?X-Amz-Date=1"), not_signed},
      {"empty signature", url(std::string("https://") + kRegionalHost + kObjectPath + "?X-Amz-Signature="), not_signed},
      {"no query", url(std::string("https://") + kRegionalHost + kObjectPath), not_signed},
      {"signature name in lower case", url(std::string("https://") + kRegionalHost + kObjectPath + "?x-amz-signature=1"), ok},
      {"signature name percent-encoded", url(std::string("https://") + kRegionalHost + kObjectPath + "?X%2DAmz-Signature=1"), ok},
      {"global host", url(std::string("https://s3.amazonaws.com") + kObjectPath + sig), ok},
      {"default port written", url(std::string("https://") + kRegionalHost + ":443" + kObjectPath + sig), ok},
      {"another port", url(std::string("https://") + kRegionalHost + ":8443" + kObjectPath + sig), not_store},
      {"the http port", url(std::string("https://s3.amazonaws.com:80") + kObjectPath + sig), not_store},
      {"dash region", url(std::string("https://S3-us-west-2.amazonaws.com") + kObjectPath + sig), ok},
      {"bucket first", url("https://kandro-zorvi-transfers.s3.amazonaws.com/device-transfers/x" + sig), not_store},
      {"region with underscore", url(std::string("https://s3.eu_west.amazonaws.com") + kObjectPath + sig), not_store},
      {"empty region", url(std::string("https://s3-.amazonaws.com") + kObjectPath + sig), not_store},
      {"other domain", url(std::string("https://s3.amazonaws.com.example") + kObjectPath + sig), not_store},
      {"other bucket", url(std::string("https://") + kRegionalHost + "/other/device-transfers/x" + sig), not_store},
      {"staging bucket", url(std::string("https://") + kRegionalHost + "/kandro-zorvi-transfers-staging/device-transfers/x" + sig), ok},
      {"key prefix in other case", url(std::string("https://") + kRegionalHost + "/kandro-zorvi-transfers/Device-Transfers/x" + sig), not_store},
      {"no key", url(std::string("https://") + kRegionalHost + "/kandro-zorvi-transfers" + sig), not_store},
      {"key of the prefix alone", url(std::string("https://") + kRegionalHost + "/kandro-zorvi-transfers/device-transfers/" + sig), ok},
      {"no tagging, wrong checksum too",
       [](UploadInput& in) {
         in.required_headers.erase("x-amz-tagging");
         in.required_headers["x-amz-checksum-sha256"] = "wrong";
       },
       "INVALID_UPLOAD_HEADER The signed upload is missing a required integrity header."},
      {"content type in any case",
       [](UploadInput& in) {
         // The lower-case entry is taken out first so that the input holds one content type.
         // application/pdf passes for a .bin file, so the signed type isn't compared with the
         // file's own.
         in.required_headers.erase("content-type");
         in.required_headers["Content-TYPE"] = "application/pdf";
       },
       ok},
      {"length with plus", header("content-length", "+100000"), ok},
      {"length with a blank", header("content-length", "100000 "),
       "TRANSFER_FILE_CHANGED The file size changed after transfer preparation."},
      {"length after a blank", header("content-length", " 100000"),
       "TRANSFER_FILE_CHANGED The file size changed after transfer preparation."},
      {"length in hex", header("content-length", "0x186A0"),
       "TRANSFER_FILE_CHANGED The file size changed after transfer preparation."},
      {"length other", header("content-length", "99999"),
       "TRANSFER_FILE_CHANGED The file size changed after transfer preparation."},
      {"checksum in hex", header("x-amz-checksum-sha256", base::sha256_hex(content)),
       "TRANSFER_FILE_CHANGED The file changed after transfer preparation."},
      {"foreign header", header("x-amz-acl", "public-read"),
       "INVALID_UPLOAD_HEADER The signed upload requested a forbidden header."},
      {"foreign header, wrong checksum",
       [](UploadInput& in) {
         in.required_headers["x-amz-acl"] = "public-read";
         in.required_headers["x-amz-checksum-sha256"] = "AAAA";
       },
       "TRANSFER_FILE_CHANGED The file changed after transfer preparation."},
      {"line break in a value", header("x-amz-tagging", "a=b\r\nx-amz-acl: public-read"),
       "UPLOAD_FAILED The direct upload failed."},
      {"line feed in a value", header("x-amz-meta-transfer_user", "u\nx"), "UPLOAD_FAILED The direct upload failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = valid();
    c.edit(in);
    EXPECT_EQ(text(prepare(in)), c.expected);
  }
  // One count after the whole table: not even the accepted inputs reach the store, because
  // preparing doesn't send.
  EXPECT_EQ(TransferStoreFake::server().request_count(), 0u);
}

TEST_F(TransferUpload, SendsTheFileWithExactlyTheSignedHeaders) {
  auto& server = TransferStoreFake::server();
  server.route_on(kRegionalHost, "PUT", kObjectPath, FakeResponse{200, {}, "ignored"});
  auto in = valid();
  // Renamed rather than added, to see that the caller's spelling neither drops the header nor
  // sends it twice.
  in.required_headers.erase("content-type");
  in.required_headers["Content-Type"] = "application/octet-stream";
  auto result = run_to_end(upload_transfer_file(state, in, settings));
  EXPECT_EQ(text(result), R"({"sizeBytes":100000,"uploaded":true})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& put = requests[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.host, kRegionalHost);
  EXPECT_EQ(put.query, "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=5f3e");
  EXPECT_EQ(put.body, content);
  std::map<std::string, std::string> sent;
  for (const auto& [name, value] : put.headers) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // emplace returns false for a name already present, so a header sent twice fails here instead
    // of merging into one entry. The cast to unsigned char above is needed because tolower has no
    // defined result for a negative char other than EOF.
    EXPECT_TRUE(sent.emplace(lower, value).second) << "twice: " << name;
  }
  const std::map<std::string, std::string> expected = {
      {"content-length", "100000"},
      {"content-type", "application/octet-stream"},
      {"host", kRegionalHost},
      {"x-amz-checksum-sha256", checksum()},
      {"x-amz-meta-transfer_expires", "2026-01-01T00:10:00Z"},
      {"x-amz-meta-transfer_user", "user-1"},
      {"x-amz-tagging", "transfer=device"},
  };
  EXPECT_EQ(sent, expected);
}

// Both 200 and 204 count as success; the other three statuses become an error that names the
// number and nothing of the 100,000-byte body. Each answer carries a Location, so following the
// 307 would show as a second request.
TEST_F(TransferUpload, TheStatusDecidesAndRedirectsAreNotFollowed) {
  auto& server = TransferStoreFake::server();
  struct Case {
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {200, R"({"sizeBytes":100000,"uploaded":true})"},
      {204, R"({"sizeBytes":100000,"uploaded":true})"},
      {403, "UPLOAD_FAILED The direct upload returned HTTP 403."},
      {307, "UPLOAD_FAILED The direct upload returned HTTP 307."},
      {500, "UPLOAD_FAILED The direct upload returned HTTP 500."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The fake keeps its requests across cases, so without this the count below would be 2 in the
    // second round.
    server.clear_requests();
    server.route_on(kRegionalHost, "PUT", kObjectPath,
                    FakeResponse{c.status, {{"Location", "/kandro-zorvi-transfers/device-transfers/elsewhere"}},
                                 std::string(100'000, 'b')});
    EXPECT_EQ(text(run_to_end(upload_transfer_file(state, valid(), settings))), c.expected);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST_F(TransferUpload, AStalledStoreEndsAtALimitWithoutHoldingTheGrants) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Each case sets one limit low and the other far above the 15 seconds the test allows, so only
  // the low one can end the upload in time: 5 against 60 seconds, then 1 second against 15
  // minutes.
  struct Case {
    const char* name;
    milliseconds time_limit;
    seconds inactivity_limit;
  };
  const Case cases[] = {
      // Long enough for the request to reach the store on a loaded machine, well short of the stall.
      {"overall limit", milliseconds(5000), seconds(60)},
      // libcurl judges the rate over its last few seconds, so this one ends some seconds after the limit.
      {"inactivity limit", std::chrono::minutes(15), seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& server = TransferStoreFake::server();
    // Shared, because the handler holds it too and may outlive this round of the loop. The value
    // can be set only once, so a second request in the same round would make set_value throw.
    auto writable = std::make_shared<std::promise<bool>>();
    auto writable_seen = writable->get_future();
    server.route_on(kRegionalHost, "PUT", kObjectPath, [this, writable](const RecordedRequest&) {
      // While the upload waits for its answer, a grant change can take the list.
      writable->set_value(state->grants()->lock.try_lock().has_value());
      FakeResponse stalled;
      stalled.delay = std::chrono::seconds(20);
      return stalled;
    });
    // Both are set in each round, since settings belongs to the fixture and would keep the values
    // of the round before.
    settings.time_limit = c.time_limit;
    settings.inactivity_limit = c.inactivity_limit;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(text(run_to_end(upload_transfer_file(state, valid(), settings))), "UPLOAD_FAILED The direct upload failed.");
    // The store answers after 20 seconds, so an end before 15 shows that a limit cut the wait
    // short and not the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // If the request never reached the store, get() would wait forever; this check, which doesn't
    // wait, ends the test instead.
    ASSERT_EQ(writable_seen.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(writable_seen.get());
  }
}

// Runs both operations by command name and JSON payload, where the result comes wrapped: data on
// success, error and message on a refusal.
TEST_F(TransferUpload, TheDispatcherServesBothOperations) {
  TransferStoreFake::server().route_on(kRegionalHost, "PUT", kObjectPath, FakeResponse{200, {}, ""});
  auto prepared = run_to_end(execute_file_command(state, "files_transfer_prepare", {{"path", canon("granted/report.bin")}}));
  ASSERT_TRUE(prepared);
  EXPECT_EQ((*prepared)["data"]["sha256"], base::sha256_hex(content));
  EXPECT_EQ((*prepared)["data"]["mediaType"], "application/octet-stream");
  // The dispatcher's own settings: the real clock, so this signature has long expired.
  auto in = valid();
  platform::OrderedJson payload = {{"path", in.path},
                            {"uploadUrl", in.upload_url},
                            {"requiredHeaders", in.required_headers},
                            {"expiresAt", in.expires_at}};
  auto uploaded = run_to_end(execute_file_command(state, "files_transfer_upload", payload));
  // A refused upload is still a result here: the refusal is in the JSON as success false, not in
  // the returned error.
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->dump(),
            R"({"error":"UPLOAD_EXPIRED","message":"The signed upload has expired.","success":false})");
}

}  // namespace
}  // namespace zorvi::files
