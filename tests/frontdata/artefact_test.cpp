// Artefacts and meeting audio fetched with the bearer token: the addresses it may go to, the
// status tables, saving and previewing against TLS fakes of the content host (and a second host
// that redirects lead to), and the commands through the whole client.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "app/headless_process.h"
#include "base/async.h"
#include "base/base64.h"
#include "frontdata/artefact_address.h"
#include "frontdata/artefact_transfer.h"
#include "meetings/meeting_audio_upload.h"
#include "scripted_server.h"
#include "support/fake_http_server.h"
#include "support/fake_tls_hosts.h"
#include "support/temp_dir.h"
#include "support/run_to_end.h"

namespace zorvi::frontdata {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedServer;
using testsupport::FakeResponse;
using testsupport::RecordedRequest;

constexpr const char* kCdnHost = "cdn.kandro.ai";
constexpr const char* kCdnBase = "https://cdn.kandro.ai";
constexpr const char* kOtherHost = "files.example.net";

// All six names lead to one fake server on port 443, so its routes are told apart by host name as
// well as by path.
constexpr const char* kMainHosts[] = {kCdnHost, "cdn.dev.kandro.ai", "api.kandro.ai", "auth.kandro.ai",
                                      "identitytoolkit.googleapis.com", "securetoken.googleapis.com"};

// Two TLS fakes: one for the maker's hosts, one for the host that redirects lead to. The hooks
// are read once, so they are set before the first client exists (the headless child inherits them).
class Fakes {
 public:
  // Created on first use and never deleted, so the servers outlive every test and are not torn
  // down during static destruction.
  static Fakes& get() {
    static Fakes* fakes = new Fakes();
    return *fakes;
  }
  testsupport::FakeHttpServer& main() { return *main_; }
  testsupport::FakeHttpServer& other() { return *other_; }
  testsupport::FakeHttpServer& plain() { return *plain_; }
  testsupport::FakeTlsHosts& hosts() { return hosts_; }
  // The servers are shared by the whole test process. Request counts in a test are meaningful only
  // after this call, which the fixture's constructor makes for each test.
  void reset() {
    main_->clear_requests();
    other_->clear_requests();
    plain_->clear_requests();
  }

 private:
  // Host by host: the loopback addresses of the plain scripted servers must stay themselves. The
  // second server also answers for the content host on another port, the plain one for its http
  // form: redirects that change only the port or only the scheme.
  Fakes() {
    main_ = &hosts_.serve({std::begin(kMainHosts), std::end(kMainHosts)});
    other_ = &hosts_.serve({kOtherHost, kCdnHost});
    plain_ = &hosts_.serve_plain();
    hosts_.lead(kOtherHost, 443, other_->port());
    hosts_.lead(kCdnHost, 8443, other_->port());
    hosts_.lead(kCdnHost, 80, plain_->port());
    for (const char* host : kMainHosts) hosts_.lead(host, 443, main_->port());
  }
  testsupport::FakeTlsHosts hosts_;
  // These point at servers that hosts_ hands out by reference; nothing here deletes them.
  testsupport::FakeHttpServer *main_ = nullptr, *other_ = nullptr, *plain_ = nullptr;
};

// Registered while globals are initialised, which is before the tests start, and owned by
// GoogleTest from then on. The lambda puts off creating the servers until the environment asks for
// them.
[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testsupport::FakeTlsEnvironment([]() -> testsupport::FakeTlsHosts& { return Fakes::get().hosts(); }));

using testsupport::run_to_end;

// A file that is missing or cannot be opened also reads as "", so a test that expects empty
// content has to check separately that the file exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted because directory order is unspecified. Comparing the full list also reveals a temporary
// file left beside the saved one. A missing folder throws.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- addresses

TEST(ArtefactAddress, OnlyConfiguredHostsAndEncodedIdentifiers) {
  struct Case {
    std::string base;
    std::string id;
    std::string expected;  // the address, or the failure sentence
  };
  // The base is normalised: trailing slashes and the default port go and the host is lowercased.
  // The identifier stays a single path segment, so "/" becomes %2F and the percent sign of
  // "%2e%2e" becomes %25. "." and ".." are refused instead, because percent-encoding leaves dots
  // as they are and a URL parser would resolve such a segment as a path step.
  const Case cases[] = {
      {"https://cdn.kandro.ai", "a1", "https://cdn.kandro.ai/artefacts/a1/download"},
      {"https://cdn.kandro.ai///", "a1", "https://cdn.kandro.ai/artefacts/a1/download"},
      {"HTTPS://CDN.dev.KANDRO.ai:443/", "a1", "https://cdn.dev.kandro.ai/artefacts/a1/download"},
      {"https://cdn.kandro.ai/v2/", "a1", "https://cdn.kandro.ai/v2/artefacts/a1/download"},
      {"https://cdn.kandro.ai", "a b/../c?d#e", "https://cdn.kandro.ai/artefacts/a%20b%2F..%2Fc%3Fd%23e/download"},
      {"https://cdn.kandro.ai", "%2e%2e", "https://cdn.kandro.ai/artefacts/%252e%252e/download"},
      {"https://cdn.kandro.ai", "", std::string(kFileIdInvalid)},
      {"https://cdn.kandro.ai", ".", std::string(kFileIdInvalid)},
      {"https://cdn.kandro.ai", "..", std::string(kFileIdInvalid)},
      {"http://cdn.kandro.ai", "a", std::string(kDownloadAddressNotAllowed)},
      {"https://cdn.kandro.ai:8443", "a", std::string(kDownloadAddressNotAllowed)},
      {"https://u:p@cdn.kandro.ai", "a", std::string(kDownloadAddressNotAllowed)},
      {"https://cdn.kandro.ai/?x=1", "a", std::string(kDownloadAddressNotAllowed)},
      {"https://cdn.kandro.ai/#f", "a", std::string(kDownloadAddressNotAllowed)},
      {"https://evil.example", "a", std::string(kDownloadAddressNotAllowed)},
      {"https://cdn.kandro.ai.evil.example", "a", std::string(kDownloadAddressNotAllowed)},
      {"///", "a", std::string(kDownloadAddressNotAllowed)},
      {"ftp://cdn.kandro.ai", "a", std::string(kDownloadAddressNotAllowed)},
      // Only builds with test hooks: plain http to the loopback fakes.
      {"http://127.0.0.1:8080/", "a", "http://127.0.0.1:8080/artefacts/a/download"},
      {"http://localhost:8080", "a", std::string(kDownloadAddressNotAllowed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.id);
    auto url = artefact_download_url(c.base, c.id);
    // Address and failure sentence are folded into one string, so one table covers both outcomes.
    EXPECT_EQ(url ? *url : std::string(url.error()), c.expected);
  }
}

TEST(ArtefactAddress, MeetingAudioUnderTheApiAllowList) {
  struct Case {
    std::string base;
    std::string meeting_id;
    std::uint32_t segment;
    std::string ext;
    std::string expected;
  };
  // Stricter than the artefact addresses above: an identifier with a slash is refused instead of
  // encoded, the base may not carry a path such as /v1, and plain http to loopback is refused too.
  // The segment goes up to the largest 32-bit value, 4294967295, and an empty extension still
  // leaves "ext=" in the query.
  const Case cases[] = {
      {"https://api.kandro.ai", "m-1", 7, "webm", "https://api.kandro.ai/meetings/m-1/audio/7?ext=webm"},
      {"https://api.kandro.ai//", "m", 0, "", "https://api.kandro.ai/meetings/m/audio/0?ext="},
      {"https://api.dev.kandro.ai/", "m", 4'294'967'295u, "a&b=c d", "https://api.dev.kandro.ai/meetings/m/audio/4294967295?ext=a%26b%3Dc%20d"},
      {"https://api.kandro.ai", "m/../x", 1, "wav", std::string(meetings::kMeetingIdInvalid)},
      {"https://api.kandro.ai", "", 1, "wav", std::string(meetings::kMeetingIdInvalid)},
      {"https://api.kandro.ai/v1", "m", 1, "wav", std::string(meetings::kApiAddressNotAllowed)},
      {"https://api.kandro.ai/?", "m", 1, "wav", std::string(meetings::kApiAddressNotAllowed)},
      {"https://cdn.kandro.ai", "m", 1, "wav", std::string(meetings::kApiAddressNotAllowed)},
      {"http://127.0.0.1:8080", "m", 1, "wav", std::string(meetings::kApiAddressNotAllowed)},
      {"no url", "m", 1, "wav", std::string(meetings::kApiAddressInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.meeting_id);
    auto url = meeting_audio_resolve_url(c.base, c.meeting_id, c.segment, c.ext);
    EXPECT_EQ(url ? *url : std::string(url.error()), c.expected);
  }
}

// ---- status tables

TEST(ArtefactStatus, SaveAndPreviewTables) {
  struct Case {
    int status;
    std::optional<std::string_view> save, preview;
  };
  // nullopt means that the status is no failure. The rows sit on the edges of the ranges: 299
  // passes and 300 does not, 599 is still service trouble and 600 gets the general sentence.
  // Saving and previewing differ in that general sentence alone.
  const Case cases[] = {
      {200, std::nullopt, std::nullopt},
      {299, std::nullopt, std::nullopt},
      {401, kNoFileAccess, kNoFileAccess},
      {403, kNoFileAccess, kNoFileAccess},
      {404, kFileGone, kFileGone},
      {500, kServiceTrouble, kServiceTrouble},
      {503, kServiceTrouble, kServiceTrouble},
      {599, kServiceTrouble, kServiceTrouble},
      {429, kDownloadFailed, kPreviewFailed},
      {302, kDownloadFailed, kPreviewFailed},
      {300, kDownloadFailed, kPreviewFailed},
      {600, kDownloadFailed, kPreviewFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(artefact_status_failure(c.status, ArtefactUse::Save), c.save);
    EXPECT_EQ(artefact_status_failure(c.status, ArtefactUse::Preview), c.preview);
  }
}

TEST(ArtefactStatus, LinkTableAndLocationPassthrough) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string artefact, audio;
  };
  const std::string missing = std::string(kDownloadLinkMissing), audio_missing = std::string(kAudioLinkMissing);
  // For link requests a redirect is the success, and its Location is passed on untouched:
  // relative, empty or with a tab inside. With two Location headers the first one counts. A value
  // with non-ASCII bytes is treated like a missing one. A 200 fails even when it carries a
  // Location, and 429 has its own sentence here, unlike in the table above.
  const Case cases[] = {
      {302, {{"Location", "https://s3.example/x?sig=a%2Fb"}}, "https://s3.example/x?sig=a%2Fb", "https://s3.example/x?sig=a%2Fb"},
      {307, {{"Location", "../relative path"}}, "../relative path", "../relative path"},
      {301, {{"Location", ""}}, "", ""},
      {302, {{"Location", "tab\there"}}, "tab\there", "tab\there"},
      {302, {{"Location", "/first"}, {"Location", "/sec\xc3\xa9"}}, "/first", "/first"},
      {302, {{"Location", "/caf\xc3\xa9"}}, missing, audio_missing},
      {304, {}, missing, audio_missing},
      {399, {}, missing, audio_missing},
      {200, {{"Location", "/x"}}, std::string(kDownloadNotPrepared), std::string(kAudioNotPrepared)},
      {401, {}, std::string(kNoFileAccess), std::string(kNoRecordingAccess)},
      {403, {}, std::string(kNoFileAccess), std::string(kNoRecordingAccess)},
      {404, {}, std::string(kFileGone), std::string(kRecordingAudioGone)},
      {429, {}, std::string(kTooManyAttempts), std::string(kTooManyAttempts)},
      {500, {}, std::string(kServiceTrouble), std::string(kServiceTrouble)},
      {402, {}, std::string(kDownloadNotPrepared), std::string(kAudioNotPrepared)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    base::HttpResponseHead head;
    head.status = c.status;
    // Adding, rather than setting, keeps both Location headers of the row that has two.
    for (const auto& [n, v] : c.headers) head.headers.add(n, v);
    auto artefact = judge_link_answer(head, LinkKind::Artefact);
    auto audio = judge_link_answer(head, LinkKind::MeetingAudio);
    EXPECT_EQ(artefact ? *artefact : std::string(artefact.error()), c.artefact);
    EXPECT_EQ(audio ? *audio : std::string(audio.error()), c.audio);
  }
}

TEST(ArtefactStatus, MediaTypes) {
  struct Type {
    std::optional<std::string> header;
    std::string expected;
  };
  // The type is what stands before the first ";", without surrounding spaces and tabs and with its
  // case kept, so "Image/PNG ; charset=x" gives "Image/PNG". An empty type stays empty. A missing
  // header, or one with control or non-ASCII bytes, gives the general binary type.
  const Type types[] = {
      {"Image/PNG ; charset=x", "Image/PNG"},
      {"text/plain", "text/plain"},
      {"\ttext/csv\t;a", "text/csv"},
      {";x", ""},
      {std::nullopt, "application/octet-stream"},
      {"text/caf\xc3\xa9", "application/octet-stream"},
      {"text/\x01", "application/octet-stream"},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(t.header.value_or("(none)"));
    base::HttpHeaders headers;
    if (t.header) headers.add("Content-Type", *t.header);
    EXPECT_EQ(preview_media_type(headers), t.expected);
  }
}

// ---- transfers against the fakes

class ArtefactTest : public ::testing::Test {
 protected:
  ArtefactTest() {
    fakes.reset();
    fs::create_directories(folder);
    // The lambdas are not coroutines themselves. They hand the fixture pointer to a static
    // coroutine as an argument, so it is kept in the coroutine frame and does not depend on the
    // closure staying alive.
    env.id_token = [this] { return token(this); };
    env.pick_save_path = [this](std::string name) { return pick(this, std::move(name)); };
  }

  static base::Awaitable<std::expected<std::string, std::string>> token(ArtefactTest* self) {
    // Counted before the sign-in check, so a zero in a test means that no token was even asked
    // for.
    ++self->token_calls;
    if (!self->signed_in) co_return std::unexpected(std::string("Your session has expired. Sign in again."));
    co_return std::string("tok-1");
  }
  static base::Awaitable<std::expected<std::optional<fs::path>, std::string>> pick(ArtefactTest* self,
                                                                                 std::string name) {
    // picked has three outcomes: a path, an empty optional for a dismissed dialog, and an error
    // for a dialog that failed.
    self->suggested.push_back(std::move(name));
    co_return self->picked;
  }

  void serve(const std::string& id, FakeResponse response) {
    fakes.main().route_on(kCdnHost, "GET", "/artefacts/" + id + "/download", std::move(response));
  }
  // Runs the save to its end before returning. An error is a failed save, while a value holding
  // nullopt is a dismissed dialog.
  std::expected<std::optional<std::string>, std::string> save(const std::string& id, std::string base = kCdnBase) {
    return run_to_end(save_artefact(env, std::move(base), id, "report.pdf"));
  }
  std::expected<platform::OrderedJson, std::string> preview(const std::string& id, std::string base = kCdnBase) {
    return run_to_end(read_artefact_data(env, std::move(base), id));
  }

  Fakes& fakes = Fakes::get();
  // Order matters from here on: folder is built from dir, destination from folder and picked from
  // destination, and members are initialised in the order they are declared.
  testsupport::TempDir dir;
  fs::path folder = dir / "out";
  fs::path destination = folder / "report.pdf";
  ArtefactEnvironment env;
  bool signed_in = true;
  int token_calls = 0;
  std::vector<std::string> suggested;
  std::expected<std::optional<fs::path>, std::string> picked = std::optional<fs::path>(destination);
};

TEST_F(ArtefactTest, SavesOverAnExistingFileWithTheTokenOnly) {
  {
    std::ofstream(destination) << "old content";
  }
  std::string bytes(300'000, '\0');
  // 31 is odd, so i * 31 runs through all 256 byte values before it repeats. The body therefore
  // contains zero bytes and line ends, which text handling would damage.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  serve("a1", FakeResponse{200, {{"Content-Type", "application/pdf"}}, bytes});
  auto saved = save("a1");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, destination.string());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 binary bytes.
  EXPECT_TRUE(read_text(destination) == bytes);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(suggested, std::vector<std::string>{"report.pdf"});
  auto requests = fakes.main().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/artefacts/a1/download");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");

  serve("empty", FakeResponse{200, {}, ""});
  auto empty = save("empty");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(read_text(destination), "");
  // Together with the empty text this shows that the file exists and is empty, not that it was
  // removed.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"report.pdf"});
}

// A save whose disk is slow holds only itself: while its first chunk waits in the sink, another
// transfer of the process runs to its end; then the save finishes whole.
TEST_F(ArtefactTest, ASlowDiskHoldsNoOtherTransfer) {
  std::string bytes(300'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  serve("slow", FakeResponse{200, {}, bytes});
  serve("other", FakeResponse{200, {{"Content-Type", "text/plain"}}, "meanwhile"});

  // entered tells the test that the save has reached its first chunk; release lets that chunk go
  // on.
  std::promise<void> entered, release;
  // A shared future can be copied into the lambda and waited on from there; a plain std::future
  // could only be moved.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  env.write_chunk = [&entered, released, &first](int fd, std::string_view chunk) {
    // exchange returns true for the first chunk alone. Later chunks must not get in here, since
    // setting the same promise twice throws.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return write_whole(fd, chunk);
  };
  // Each transfer gets a strand of its own on the shared runtime, so the two are serialised by
  // nothing but what the code under test shares between them.
  auto saving = boost::asio::co_spawn(boost::asio::make_strand(base::Runtime::global().executor()),
                                      save_artefact(env, kCdnBase, "slow", "report.pdf"), boost::asio::use_future);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  auto previewing = boost::asio::co_spawn(boost::asio::make_strand(base::Runtime::global().executor()),
                                          read_artefact_data(env, kCdnBase, "other"), boost::asio::use_future);
  // Only a guard: the answer comes at once unless the slow sink holds every transfer.
  const bool other_finished = previewing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Must come before the assertion: a failing ASSERT leaves the test at once, while the save would
  // still be using its locals and the fixture's environment.
  release.set_value();
  ASSERT_TRUE(other_finished) << "the other transfer waited for the slow disk";
  auto other = previewing.get();
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ((*other)["base64"], base::base64_encode(std::string("meanwhile")));

  auto saved = saving.get();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(read_text(destination) == bytes);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"report.pdf"});
}

// A disk that refuses a chunk fails the save and leaves nothing behind.
TEST_F(ArtefactTest, AChunkTheDiskRefusesFailsTheSave) {
  serve("full", FakeResponse{200, {}, std::string(300'000, 'f')});
  env.write_chunk = [](int, std::string_view) { return false; };
  EXPECT_EQ(save("full").error(), kDownloadWriteFailed);
  // The folder was empty before, so neither a temporary file nor a started report.pdf may remain.
  EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(ArtefactTest, DialogComesFirstAndADismissalSendsNothing) {
  // The token would fail if it were asked for, so the successful dismissal below proves that the
  // dialog comes before the sign-in check.
  signed_in = false;
  picked = std::optional<fs::path>();
  auto dismissed = save("a1");
  ASSERT_TRUE(dismissed);
  EXPECT_EQ(*dismissed, std::nullopt);
  picked = std::unexpected(std::string(files::message::kSaveDialogClosed));
  EXPECT_EQ(save("a1").error(), files::message::kSaveDialogClosed);
  EXPECT_EQ(token_calls, 0);

  picked = std::optional<fs::path>(destination);
  // The order for a save is dialog, address, token, request. This address fails at the second step
  // although a path was picked.
  EXPECT_EQ(save("a1", "https://evil.example").error(), kDownloadAddressNotAllowed);
  EXPECT_EQ(token_calls, 0);  // a refused address never gets a token
  // The same token failure is reported with a sentence for each use: saving, previewing, resolving
  // a link and playing audio. The token's own message about the expired session is not passed on.
  EXPECT_EQ(save("a1").error(), kSignInToDownload);
  EXPECT_EQ(preview("a1").error(), kSignInToPreview);
  EXPECT_EQ(run_to_end(resolve_artefact_download_url(env, kCdnBase, "a1")).error(), kSignInToDownload);
  EXPECT_EQ(run_to_end(resolve_meeting_audio_url(env, "https://api.kandro.ai", "m", 1, "wav")).error(), kSignInToPlay);
  EXPECT_EQ(fakes.main().request_count(), 0u);
  EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(ArtefactTest, FailedSavesLeaveTheOldFileAndNoTemporary) {
  {
    std::ofstream(destination) << "old content";
  }
  // Announces 100,000 bytes, sends 5,000 and ends. The short body must count as a failed read and
  // not as a smaller file.
  ScriptedServer dropping({{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"}, {std::string(5000, 'x')}});
  struct Case {
    std::string label;
    std::string id;
    std::optional<FakeResponse> response;
    std::string base;
    std::string expected;
  };
  const Case cases[] = {
      {"dropped mid-body", "drop", std::nullopt, dropping.base_url(), std::string(kDownloadReadFailed)},
      {"404", "gone", FakeResponse{404, {}, "gone"}, kCdnBase, std::string(kFileGone)},
      {"403", "denied", FakeResponse{403, {}, ""}, kCdnBase, std::string(kNoFileAccess)},
      {"503", "busy", FakeResponse{503, {}, ""}, kCdnBase, std::string(kServiceTrouble)},
      {"429", "many", FakeResponse{429, {}, ""}, kCdnBase, std::string(kDownloadFailed)},
      {"no connection", "dead", FakeResponse{200, {}, "", {}, std::chrono::milliseconds(0), true}, kCdnBase,
       std::string(kNetworkError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The case without a response talks to the dropping server through its own base address and
    // needs no route.
    if (c.response) serve(c.id, *c.response);
    EXPECT_EQ(save(c.id, c.base).error(), c.expected);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"report.pdf"});
    // The old content has to survive even the drop after 5,000 bytes, so a partial body must not
    // be written into the destination itself.
    EXPECT_EQ(read_text(destination), "old content");
  }
  // A transfer that breaks off is not tried again.
  EXPECT_EQ(dropping.requests(), 1);
}

TEST_F(ArtefactTest, RedirectsAreCountedAndCrossHostOnesLoseTheToken) {
  // /r/1 leads to /r/2 and so on up to /r/11, which answers with content. Entering at /r/1 takes 1
  // + 10 = 11 redirects, entering at /r/2 takes 1 + 9 = 10. Ten are followed; the eleventh ends
  // the transfer as a network error.
  for (int k = 1; k <= 10; ++k)
    fakes.main().route_on(kCdnHost, "GET", "/r/" + std::to_string(k),
                          FakeResponse{302, {{"Location", "/r/" + std::to_string(k + 1)}}, ""});
  fakes.main().route_on(kCdnHost, "GET", "/r/11", FakeResponse{200, {}, "end of the chain"});
  serve("eleven", FakeResponse{302, {{"Location", "/r/1"}}, ""});
  serve("ten", FakeResponse{302, {{"Location", "/r/2"}}, ""});
  EXPECT_EQ(preview("eleven").error(), kNetworkError);
  auto ten = preview("ten");
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ((*ten)["base64"], base::base64_encode("end of the chain"));

  // The token belongs to an origin, meaning scheme, host and port together. Three rows change one
  // of these and must lose it; the last changes the path alone and keeps it.
  struct Away {
    std::string location;
    testsupport::FakeHttpServer* arrives_at;
    std::string host;
  };
  const Away aways[] = {
      {"https://files.example.net/blob/1", &fakes.other(), kOtherHost},  // another host
      {"https://cdn.kandro.ai:8443/blob/1", &fakes.other(), kCdnHost},   // the same host on another port
      {"http://cdn.kandro.ai/blob/1", &fakes.plain(), kCdnHost},         // plain http
      {"/blob/1", &fakes.main(), kCdnHost},                              // the same origin keeps it
  };
  for (const auto& away : aways) {
    SCOPED_TRACE(away.location);
    // Clears the requests of the previous row, so that exactly two are expected below.
    fakes.reset();
    serve("away", FakeResponse{302, {{"Location", away.location}}, ""});
    away.arrives_at->route_on(away.host, "GET", "/blob/1", FakeResponse{200, {{"Content-Type", "text/csv"}}, "a,b\n"});
    auto saved = save("away");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_text(destination), "a,b\n");
    // The first request goes to the main server in every row, so starting with its list puts the
    // artefact request at index 0 and the redirected one at index 1, whichever server received it.
    std::vector<RecordedRequest> all = fakes.main().requests();
    for (auto* server : {&fakes.other(), &fakes.plain()})
      for (auto& r : server->requests()) all.push_back(r);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].path, "/artefacts/away/download");
    EXPECT_EQ(all[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(all[1].path, "/blob/1");
    const bool same_origin = away.arrives_at == &fakes.main();
    EXPECT_EQ(all[1].header("Authorization"), same_origin ? std::optional<std::string>("Bearer tok-1") : std::nullopt);
  }
}

TEST_F(ArtefactTest, PreviewLimitByAnnouncedLengthAndByCount) {
  // Exactly the limit is still accepted; the next case adds a single byte and is refused.
  const std::string at_limit(kPreviewLimitBytes, 'p');
  serve("at", FakeResponse{200, {{"Content-Type", "Text/Plain; charset=utf-8"}}, at_limit});
  auto ok = preview("at");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["mediaType"], "Text/Plain");
  // The limit is 25 MiB, or 26,214,400 bytes. Base64 turns each started group of 3 bytes into 4
  // characters: 8,738,134 groups give 34,952,536.
  EXPECT_EQ((*ok)["base64"].get<std::string>().size(), 34'952'536u);

  serve("over", FakeResponse{200, {}, at_limit + "p"});
  EXPECT_EQ(preview("over").error(), kTooLargeToPreview);
  // Refused on the announcement alone: a body that never comes is not waited for.
  ScriptedServer announcing({{"HTTP/1.1 200 OK\r\nContent-Length: 26214401\r\n\r\n"}, {"x", std::chrono::seconds(30)}});
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(preview("big", announcing.base_url()).error(), kTooLargeToPreview);
  // The body byte would come after 30 seconds. An answer within 20 shows that the length in the
  // head was enough to refuse.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));

  // 25 chunks of 1 MiB make exactly the limit. Without an announced length the bytes have to be
  // counted as they arrive, so the extra byte is noticed in the last chunk.
  std::vector<std::string> chunks(25, std::string(1 << 20, 'c'));
  chunks.push_back("c");  // one byte past the limit, with no length announced
  serve("growing", FakeResponse{200, {}, "", chunks});
  EXPECT_EQ(preview("growing").error(), kTooLargeToPreview);
  // Back to exactly 26,214,400 bytes, which must pass here as well.
  chunks.pop_back();
  serve("chunked", FakeResponse{200, {}, "", chunks});
  ASSERT_TRUE(preview("chunked"));

  // An empty artefact is a valid preview with empty data, not a failed read.
  serve("empty", FakeResponse{200, {}, ""});
  auto empty = preview("empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), R"({"base64":"","mediaType":"text/plain"})");

  serve("many", FakeResponse{429, {}, ""});
  EXPECT_EQ(preview("many").error(), kPreviewFailed);
}

TEST_F(ArtefactTest, StalledTransferEndsButATrickleDoesNot) {
  env.inactivity_limit = std::chrono::seconds(1);
  // One of two bytes arrives and then nothing for 8 seconds, well past the limit of one second, so
  // the read is given up.
  ScriptedServer stalled({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na"}, {"b", std::chrono::seconds(8)}});
  EXPECT_EQ(preview("s", stalled.base_url()).error(), kPreviewReadFailed);

  std::vector<ScriptedServer::Piece> trickle{{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"}};
  // Eight pieces 300 ms apart take about 2.4 seconds, longer than the limit as a whole, but no
  // single gap reaches it. The limit applies to silence, not to the duration of a transfer.
  for (int i = 0; i < 8; ++i) trickle.push_back({"t", std::chrono::milliseconds(300)});
  ScriptedServer slow(trickle);
  auto saved = save("t", slow.base_url());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_text(destination), "tttttttt");
}

TEST_F(ArtefactTest, ResolutionSendsOneRequestAndPassesLocationOn) {
  serve("moved", FakeResponse{302, {{"Location", "/relative/x?y=%20"}}, "body"});
  // A trap: if the redirect were followed, this route would answer and a further request would be
  // counted below.
  fakes.main().route_on(kCdnHost, "GET", "/relative/x", FakeResponse{200, {}, "must not be fetched"});
  // The Location comes back as it was sent, still relative and with %20 in place; it is not joined
  // with the base.
  EXPECT_EQ(run_to_end(resolve_artefact_download_url(env, "https://cdn.kandro.ai//", "moved")), "/relative/x?y=%20");
  serve("plain", FakeResponse{200, {{"Location", "/x"}}, "body"});
  EXPECT_EQ(run_to_end(resolve_artefact_download_url(env, kCdnBase, "plain")).error(), kDownloadNotPrepared);

  fakes.main().route_on("api.kandro.ai", "GET", "/meetings/m-1/audio/0",
                        FakeResponse{307, {{"Location", "https://s3.example/m-1/0.webm?sig=x"}}, ""});
  EXPECT_EQ(run_to_end(resolve_meeting_audio_url(env, "https://api.kandro.ai//", "m-1", 0, "")),
            "https://s3.example/m-1/0.webm?sig=x");
  auto requests = fakes.main().requests();
  // One request for each of the three resolutions: moved, plain and the audio segment.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/artefacts/moved/download");
  EXPECT_EQ(requests[2].path, "/meetings/m-1/audio/0");
  EXPECT_EQ(requests[2].query, "ext=");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer tok-1");
  // No route exists for segment 5, and the sentence is the one for a 404 on audio. It runs after
  // the requests were copied, so it does not affect the count above.
  EXPECT_EQ(run_to_end(resolve_meeting_audio_url(env, "https://api.kandro.ai", "m-1", 5, "wav")).error(), kRecordingAudioGone);
}

// ---- the whole client

std::string jwt(const std::string& uid) {
  // A token of three parts joined by dots. Header and payload are real base64url JSON, while the
  // signature is a plain filler. The uid is inserted without escaping, so it must not contain
  // quotes or backslashes.
  return base::base64url_encode(std::string_view(R"({"alg":"none"})")) + "." +
         base::base64url_encode("{\"sub\":\"" + uid + "\"}") + ".sig";
}

TEST_F(ArtefactTest, SaveAndPreviewThroughTheClient) {
  auto& server = fakes.main();
  // The three answers below form the sign-in: the magic link gives a sign-in token, that is
  // exchanged for this id token, and then the profile is read. The id token is the one the
  // downloads must carry.
  const std::string id_token = jwt("uid-7");
  server.route_on("auth.kandro.ai", "POST", "/auth/magic-link/verify",
                  FakeResponse{200, {}, R"({"signInToken":"sit","emailAddresses":[{"address":"jo@corp.io"}]})"});
  server.route_on("identitytoolkit.googleapis.com", "POST", "/v1/accounts:signInWithCustomToken",
                  FakeResponse{200, {}, "{\"idToken\":\"" + id_token + "\",\"refreshToken\":\"r\",\"expiresIn\":\"3600\"}"});
  server.route_on("auth.kandro.ai", "GET", "/profile", FakeResponse{200, {}, R"({"name":"Jo"})"});
  serve("doc-1", FakeResponse{200, {{"Content-Type", "text/markdown"}}, "# Notes\n"});

  zorvi::testing::XdgHome home;
  zorvi::testing::HeadlessProcess client(home);
  // Returns an empty value when the client gives no reply, so later checks fail on the content and
  // the client's error output is shown with the first failure.
  auto ask = [&](zorvi::testing::Json request) {
    auto reply = client.request(std::move(request));
    EXPECT_TRUE(reply) << client.stderr_text();
    return reply ? *reply : zorvi::testing::Json();
  };
  zorvi::testing::Json args = {{"cdnBase", "https://cdn.kandro.ai/"}, {"id", "doc-1"}, {"suggestedName", "Notes: 1.md"}};
  // Null scripts a dismissed dialog. The client is not signed in yet, so this repeats through the
  // whole program that a dismissal needs no token and sends nothing.
  ask({{"script", {{"save_pick", nullptr}}}});
  auto dismissed = ask({{"invoke", "save_artefact"}, {"args", args}});
  EXPECT_EQ(dismissed["ok"], true);
  EXPECT_TRUE(dismissed["value"].is_null()) << dismissed.dump();
  EXPECT_EQ(server.request_count(), 0u);

  // From here on the client has an id token. ASSERT stops the test, since no later step can
  // succeed without it.
  ASSERT_EQ(ask({{"invoke", "auth_magic_link"}, {"args", {{"token", "t"}, {"firebaseApiKey", "k"}, {"dev", false}}}})["ok"],
            true);
  ask({{"script", {{"save_pick", destination.string()}}}});
  auto saved = ask({{"invoke", "save_artefact"}, {"args", args}});
  EXPECT_EQ(saved["value"], destination.string()) << saved.dump();
  EXPECT_EQ(read_text(destination), "# Notes\n");
  bool proposed = false;
  // The dialog must be offered a usable file name: "Notes: 1.md" arrives there as "Notes_ 1.md",
  // with the colon replaced.
  for (const auto& line : client.seen())
    if (line.value("service", "") == "dialog" && line.value("suggested", "") == "Notes_ 1.md") proposed = true;
  EXPECT_TRUE(proposed);

  auto data = ask({{"invoke", "read_artefact_data"}, {"args", {{"cdnBase", kCdnBase}, {"id", "doc-1"}}}});
  // "# Notes" and its line end are 8 bytes: two full groups, IyBO and b3Rl, and a rest of two
  // bytes that becomes cwo= with one padding sign.
  EXPECT_EQ(data["value"].dump(), R"({"base64":"IyBOb3Rlcwo=","mediaType":"text/markdown"})");
  // The arguments leave out the segment and the extension, so the command must answer with a
  // failure.
  auto missing = ask({{"invoke", "resolve_meeting_audio_url"}, {"args", {{"apiBase", "https://api.kandro.ai"}, {"meetingId", "m"}}}});
  EXPECT_EQ(missing["ok"], false);
  for (const auto& r : server.requests())
    if (r.path == "/artefacts/doc-1/download") {
      // Holds for the save and the preview alike: both send the id token from the exchange, not
      // the sign-in token that came before it.
      EXPECT_EQ(r.header("Authorization"), "Bearer " + id_token);
    }
  EXPECT_EQ(client.finish(), 0);
}

}  // namespace
}  // namespace zorvi::frontdata
