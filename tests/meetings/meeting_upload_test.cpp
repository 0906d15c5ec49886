// Uploading a recording: the checks on what the front end hands over, the exact request the
// TLS fake of the API host receives, and the judgement of its answer; at the end the whole
// client records, signs in and uploads through its control protocol.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "app/headless_process.h"
#include "raw_tls_recorder.h"
#include "base/async.h"
#include "base/base64.h"
#include "meetings/meeting_audio_upload.h"
#include "meetings/module.h"
#include "shell/command_call.h"
#include "support/fake_http_server.h"
#include "support/fake_tls_hosts.h"
#include "support/temp_dir.h"
#include "support/run_to_end.h"
#include "wav_file.h"

namespace zorvi::meetings {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeResponse;
using testsupport::RecordedRequest;

// The host and the base must agree: the fake's routes are set on the host, and the inputs of the
// tests carry the base.
constexpr const char* kApiHost = "api.kandro.ai";
constexpr const char* kApiBase = "https://api.kandro.ai";
// The development API host leads to the byte-exact recorder instead of the fake.
constexpr const char* kRecordedHost = "api.dev.kandro.ai";

// One TLS fake for every outside host, reached through the HTTP client's test hooks; the hooks
// are read once, so they are set before the first client exists (the headless child inherits them).
class Fakes {
 public:
  // The object is never deleted, so no static destructor can run while its threads are alive. They
  // are ended by stop(), which the test environment calls.
  static Fakes& get() {
    static Fakes* fakes = new Fakes();
    return *fakes;
  }
  testsupport::FakeHttpServer& server() { return *server_; }
  testing::RawTlsRecorder& recorder() { return *recorder_; }
  testsupport::FakeTlsHosts& hosts() { return hosts_; }
  // The recorder is destroyed here, so recorder() must not be used afterwards. The files go last,
  // once neither server needs them.
  void stop() {
    hosts_.stop();
    recorder_.reset();
    hosts_.remove_files();
  }

 private:
  // The recorder's certificate comes from the same authority as the fake's, so a client that
  // trusts one trusts both. Only the recorded host leads to the recorder, and every other one goes
  // to the fake.
  Fakes() {
    server_ = &hosts_.serve({kApiHost, "auth.kandro.ai", "identitytoolkit.googleapis.com", "securetoken.googleapis.com"});
    recorder_ = std::make_unique<testing::RawTlsRecorder>(hosts_.ca().issue({kRecordedHost}));
    hosts_.lead(kRecordedHost, 443, recorder_->port());
    hosts_.lead_all(server_->port());
  }
  testsupport::FakeTlsHosts hosts_;
  testsupport::FakeHttpServer* server_ = nullptr;
  std::unique_ptr<testing::RawTlsRecorder> recorder_;
};

// The recorder's thread ends with the fakes', so none is inside OpenSSL when its exit handler
// frees it.
class FakesEnvironment : public testsupport::FakeTlsEnvironment {
 public:
  FakesEnvironment() : FakeTlsEnvironment([]() -> testsupport::FakeTlsHosts& { return Fakes::get().hosts(); }) {}
  // Replaces the base class's TearDown, so stop() has to do the whole job, the removal of the
  // files included.
  void TearDown() override { Fakes::get().stop(); }
};
// GoogleTest takes ownership of the environment. The variable exists only so that the registration
// runs during static initialisation, before main() starts the tests.
[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FakesEnvironment);

using testsupport::run_to_end;

// Replaces what was there. The stream is closed on return, so the size on disk is final when the
// caller goes on.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// ---- addresses

TEST(MeetingAudioAddress, AllowListAndJoin) {
  // One column holds either outcome, so a case fails alike on a wrong URL, a wrong sentence, or a
  // success where a refusal was due.
  struct Case {
    std::string base;
    std::string meeting_id;
    std::uint32_t segment;
    std::string expected;  // the URL, or the failure sentence
  };
  // 128 characters is the longest identifier accepted; the same one with a single "a" more is
  // refused below.
  const std::string id128(128, 'a');
  // The case of scheme and host, the default port 443 and a single trailing slash make no
  // difference. Anything else added to the base does: another port, a user or password, a path, a
  // second slash, even a bare "?" or "#". Text that isn't an absolute URL gets a different
  // sentence from a proper URL that isn't on the list. Segments end at 999,999,999.
  const Case cases[] = {
      {"https://api.kandro.ai", "m-1_B", 7, "https://api.kandro.ai/meetings/m-1_B/audio/7"},
      {"https://api.kandro.ai/", "m", 0, "https://api.kandro.ai/meetings/m/audio/0"},
      {"HTTPS://API.KANDRO.AI:443", "m", 12, "https://api.kandro.ai/meetings/m/audio/12"},
      {"https://api.dev.kandro.ai/", "m", 999'999'999, "https://api.dev.kandro.ai/meetings/m/audio/999999999"},
      {"https://api.kandro.ai", id128, 1, "https://api.kandro.ai/meetings/" + id128 + "/audio/1"},
      // The segment comes first, even before an invalid identifier and base.
      {"nonsense", "bad id", 1'000'000'000, std::string(kSegmentInvalid)},
      {"https://api.kandro.ai", id128 + "a", 1, std::string(kMeetingIdInvalid)},
      {"https://api.kandro.ai", "", 1, std::string(kMeetingIdInvalid)},
      {"https://api.kandro.ai", "a.b", 1, std::string(kMeetingIdInvalid)},
      {"https://api.kandro.ai", "a b", 1, std::string(kMeetingIdInvalid)},
      {"https://api.kandro.ai", "caf\xc3\xa9", 1, std::string(kMeetingIdInvalid)},
      {"https://api.kandro.ai", "../x", 1, std::string(kMeetingIdInvalid)},
      {"not a url", "m", 1, std::string(kApiAddressInvalid)},
      {"/meetings", "m", 1, std::string(kApiAddressInvalid)},
      {"http://api.kandro.ai", "m", 1, std::string(kApiAddressNotAllowed)},
      {"https://api.kandro.ai:8443", "m", 1, std::string(kApiAddressNotAllowed)},
      {"https://user@api.kandro.ai", "m", 1, std::string(kApiAddressNotAllowed)},
      {"https://:pw@api.kandro.ai", "m", 1, std::string(kApiAddressNotAllowed)},
      {"https://api.kandro.ai/v1/", "m", 1, std::string(kApiAddressNotAllowed)},
      {"https://api.kandro.ai//", "m", 1, std::string(kApiAddressNotAllowed)},
      {"https://api.kandro.ai/?", "m", 1, std::string(kApiAddressNotAllowed)},
      {"https://api.kandro.ai/#", "m", 1, std::string(kApiAddressNotAllowed)},
      {"https://api.kandro.ai/?a=1", "m", 1, std::string(kApiAddressNotAllowed)},
      {"https://evil.example", "m", 1, std::string(kApiAddressNotAllowed)},
      {"https://api.kandro.ai.evil.example", "m", 1, std::string(kApiAddressNotAllowed)},
      {"https://127.0.0.1", "m", 1, std::string(kApiAddressNotAllowed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.meeting_id + " " + std::to_string(c.segment));
    auto url = meeting_audio_upload_url(c.base, c.meeting_id, c.segment);
    EXPECT_EQ(url ? *url : std::string(url.error()), c.expected);
  }
}

TEST(MeetingAudioAddress, ContentTypesSizesAndDeadlines) {
  struct Mime {
    std::string text;
    bool accepted;
  };
  // The base type must match exactly, in lower case and with ";" directly after it. Parameters may
  // hold spaces and quotes, but no tab and no byte outside ASCII. "audio/wav;" is 10 bytes, so 118
  // more reach the limit of 128 and 119 go past it.
  const Mime mimes[] = {
      {"audio/wav", true},
      {"audio/ogg", true},
      {"audio/mp4", true},
      {"audio/webm", true},
      {"audio/wav;codecs=1; x=\"y\"", true},
      {"audio/wav;" + std::string(118, 'p'), true},  // 128 bytes
      {"audio/wav;" + std::string(119, 'p'), false},
      {"AUDIO/WAV", false},
      {"audio/wav ;x", false},
      {" audio/wav", false},
      {"audio/wav;\tx", false},
      {"audio/wav;caf\xc3\xa9", false},
      {"audio/mpeg", false},
      {"", false},
  };
  for (const auto& m : mimes) {
    SCOPED_TRACE(m.text);
    EXPECT_EQ(is_meeting_audio_mime_type(m.text), m.accepted);
  }

  // The limit is 200 MiB, 200 * 1024 * 1024 = 209,715,200 bytes, and a recording of exactly that
  // size still passes.
  EXPECT_EQ(recording_size_failure(0), kAudioEmpty);
  EXPECT_EQ(recording_size_failure(1), std::nullopt);
  EXPECT_EQ(recording_size_failure(209'715'200), std::nullopt);
  EXPECT_EQ(recording_size_failure(209'715'201), kAudioTooLarge);

  using std::chrono::milliseconds;
  // The deadline is 90 s plus 1 ms for each full 25 bytes, at most 600 s. 24 bytes add nothing and
  // 25 add 1 ms. 12,750,000 bytes add 510,000 ms and land exactly on the cap, and the largest
  // recording, which would come to 8,478,608 ms, is cut to it.
  EXPECT_EQ(upload_deadline(24), milliseconds(90'000));
  EXPECT_EQ(upload_deadline(25), milliseconds(90'001));
  EXPECT_EQ(upload_deadline(12'750'000), milliseconds(600'000));
  EXPECT_EQ(upload_deadline(209'715'200), milliseconds(600'000));
}

// ---- the recording's path

class RecordingPathTest : public ::testing::Test {
 protected:
  // All targets really exist, so a refusal below comes from the rules and not from a missing file.
  // There is a link to a file outside, a link to a file inside, and a linked folder.
  RecordingPathTest() {
    fs::create_directories(cache / "recordings" / "folder");
    fs::create_directories(dir / "outside");
    write_file(cache / "recordings" / "a.wav", "RIFF");
    write_file(dir / "outside" / "secret.wav", "RIFF");
    fs::create_symlink(dir / "outside" / "secret.wav", cache / "recordings" / "escape.wav");
    fs::create_symlink(cache / "recordings" / "a.wav", cache / "recordings" / "alias.wav");
    fs::create_directory_symlink(dir / "outside", cache / "recordings" / "linked");
  }
  testsupport::TempDir dir;
  // Initialised from `dir`, so it has to stay declared after it.
  fs::path cache = dir / "cache";
};

TEST_F(RecordingPathTest, ConfinesToRegularFilesInTheRecordingsFolder) {
  struct Case {
    std::string path;
    std::string expected;  // the file name reached, or the failure sentence
  };
  // A doubled slash, a "." in the middle and a trailing slash are tolerated. A ".." is refused
  // even where it leads back to a.wav, and so is a link even when its target lies in the folder. A
  // proper path to nothing gets its own sentence, so a missing file can be told from a forbidden
  // one.
  const Case cases[] = {
      {"recordings/a.wav", "a.wav"},
      {"recordings//a.wav", "a.wav"},
      {"recordings/./a.wav", "a.wav"},
      {"recordings/a.wav/", "a.wav"},
      {"recordings", std::string(kRecordingPathInvalid)},
      {"recordings/", std::string(kRecordingPathInvalid)},
      {"/recordings/a.wav", std::string(kRecordingPathInvalid)},
      {"./recordings/a.wav", std::string(kRecordingPathInvalid)},
      {"recordings/../recordings/a.wav", std::string(kRecordingPathInvalid)},
      {"recordings/folder/../a.wav", std::string(kRecordingPathInvalid)},
      {"recordings\\a.wav", std::string(kRecordingPathInvalid)},
      {"Recordings/a.wav", std::string(kRecordingPathInvalid)},
      {"recordings/folder", std::string(kRecordingPathInvalid)},
      {"recordings/escape.wav", std::string(kRecordingPathInvalid)},
      {"recordings/alias.wav", std::string(kRecordingPathInvalid)},
      {"recordings/linked/secret.wav", std::string(kRecordingPathInvalid)},
      {"recordings/missing.wav", std::string(kRecordingFileUnavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = resolve_recording_path(cache, c.path);
    EXPECT_EQ(found ? found->path.filename().string() : std::string(found.error()), c.expected);
    if (found) {
      // The result is the fully resolved path, so it is compared with the canonical one: the
      // temporary folder may itself lie behind a link.
      EXPECT_EQ(found->path, fs::canonical(cache / "recordings" / "a.wav"));
    }
  }
}

TEST_F(RecordingPathTest, MissingRecordingsFolderWhateverTheFile) {
  // With the folder gone, the existing name and the missing one must give the same sentence, about
  // the folder and not about the file.
  fs::remove_all(cache / "recordings");
  for (const char* path : {"recordings/a.wav", "recordings/missing.wav"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(resolve_recording_path(cache, path).error(), kRecordingFolderUnavailable);
  }
  // This path is refused for its form although the folder is missing too, so the form is checked
  // before the disk.
  EXPECT_EQ(resolve_recording_path(cache, "recordings").error(), kRecordingPathInvalid);
}

// ---- the body

std::string drain(const base::HttpRequest::BodySource& source, bool* abandoned) {
  // Reads the source the way a sender would: a number is that many bytes, 0 is the regular end,
  // and no value means the source gave up.
  std::string out;
  char buffer[7];  // small pieces cross every boundary between preamble, file and epilogue
  for (;;) {
    auto n = source(buffer, sizeof buffer);
    if (!n) {
      *abandoned = true;
      // What came before the failure is returned too, so the caller can check how far the body
      // got.
      return out;
    }
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

TEST(MultipartBody, SendsExactlyTheMeasuredSize) {
  testsupport::TempDir dir;
  write_file(dir / "f", "0123456789");
  // A one-letter boundary keeps the expected text readable. The segment number, here 42, serves as
  // the file name.
  MultipartFrame frame = multipart_frame("B", 42, "audio/wav;x=1");
  EXPECT_EQ(frame.preamble, "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"42\"\r\n"
                            "Content-Type: audio/wav;x=1\r\n\r\n");
  EXPECT_EQ(frame.epilogue, "\r\n--B--\r\n");
  EXPECT_EQ(frame.content_type(), "multipart/form-data; boundary=B");

  struct Case {
    std::uint64_t size;
    std::string body;  // what is sent
    bool abandoned;
  };
  // The file always holds 10 bytes and only the measured size changes. With 4, just "0123" is sent
  // and the epilogue follows. With 11, the source gives up after the tenth byte without sending
  // the epilogue, so a short file can't pass for a complete body.
  const Case cases[] = {
      {10, frame.preamble + "0123456789" + frame.epilogue, false},
      {4, frame.preamble + "0123" + frame.epilogue, false},  // the file grew after it was measured
      {11, frame.preamble + "0123456789", true},             // the file ended early
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    base::HttpRequest request;
    // The open descriptor is handed over with the request, and nothing in this test closes it.
    attach_multipart_file(request, frame, ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC), c.size);
    // The announced length comes from the measured size, not from what the file holds now, which
    // is why the body has to match it exactly.
    EXPECT_EQ(request.body_source_size, frame.preamble.size() + c.size + frame.epilogue.size());
    bool abandoned = false;
    EXPECT_EQ(drain(request.body_source, &abandoned), c.body);
    EXPECT_EQ(abandoned, c.abandoned);
  }
}

// ---- the answer

TEST(UploadAnswer, StatusAndBody) {
  struct Case {
    int status;
    std::string body;
    std::string expected;  // "key:<audioKey>" or the failure sentence
  };
  // 300 characters of two bytes each: the message must keep 200 characters, which are 400 bytes. A
  // cut at 200 bytes would give only 100 of them.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\xc3\xa9";  // two bytes, one scalar each
  std::string first_200;
  for (int i = 0; i < 200; ++i) first_200 += "\xc3\xa9";
  // Only an audioKey at the top level counts, and giving it twice is refused even if both could be
  // used. Whitespace around the object is fine, other text after it is not. An empty key has its
  // own sentence, apart from a missing one. A redirect counts as a failure, and the body of a
  // failure is quoted with its spaces kept.
  const Case cases[] = {
      {200, R"({"audioKey":"k/1"})", "key:k/1"},
      {201, " {\"other\":1,\"audioKey\":\"k\"} \r\n\t", "key:k"},
      {200, R"({"audioKey":""})", std::string(kUploadMissingAudioKey)},
      {200, R"({})", std::string(kUploadInvalidResponse)},
      {200, R"({"audioKey":1})", std::string(kUploadInvalidResponse)},
      {200, R"({"audioKey":null})", std::string(kUploadInvalidResponse)},
      {200, R"({"audioKey":"a","audioKey":"b"})", std::string(kUploadInvalidResponse)},
      {200, R"({"audioKey":"a","audioKey":""})", std::string(kUploadInvalidResponse)},
      // Other keys given twice are not ours to judge, nor is an audioKey further in.
      {200, R"({"other":1,"audioKey":"k","other":2})", "key:k"},
      {200, R"({"audioKey":"k","meta":{"audioKey":"x","audioKey":"y"}})", "key:k"},
      {200, R"({"audioKey":"k","list":[{"audioKey":1}]})", "key:k"},
      {200, R"({"audioKey":"k"} x)", std::string(kUploadInvalidResponse)},
      {200, R"(["audioKey"])", std::string(kUploadInvalidResponse)},
      {200, "", std::string(kUploadInvalidResponse)},
      {500, "", "Meeting audio upload failed (500)"},
      {500, long_text, "Meeting audio upload failed (500): " + first_200},
      {302, "", "Meeting audio upload failed (302)"},
      {404, " not found ", "Meeting audio upload failed (404):  not found "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    auto key = judge_upload_answer(c.status, c.body);
    // The "key:" prefix keeps an accepted key from being mistaken for a failure sentence.
    EXPECT_EQ(key ? "key:" + *key : key.error(), c.expected);
  }
}

// ---- the whole upload against the fake API host

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    // The fakes are shared by every test in the process, so requests left by an earlier one would
    // spoil the counts.
    fakes.server().clear_requests();
    fs::create_directories(cache / "recordings");
    // The three hooks look at the fixture's fields when they are called, not now, so a test can
    // change the cache path, the sign-in or the active spool after construction.
    env.cache_dir = [this]() -> std::expected<fs::path, std::string> { return cache; };
    // The lambda only forwards to a static coroutine. A coroutine's parameters live in its own
    // frame, while the captures of a coroutine lambda would be lost with the lambda object if that
    // went away before the coroutine resumed.
    env.session_for_user = [this](std::string uid) { return session(this, std::move(uid)); };
    env.active_spool = [this] { return active_spool; };
  }

  static base::Awaitable<std::expected<std::string, std::string>> session(UploadTest* self, std::string uid) {
    // The call is noted before any refusal, so session_calls tells whether the upload got this far
    // even when the session is denied.
    self->session_calls.push_back(uid);
    if (!self->signed_in) co_return std::unexpected(std::string("Not signed in"));
    if (uid != "uid-1") co_return std::unexpected(std::string("This recording belongs to a different signed-in account."));
    co_return std::string("id-token-1");
  }

  // The identifier "meet-1" and the segment 3 match the route set in answer(), and "uid-1" is the
  // one account session() accepts. A test changes just the field it is about.
  MeetingAudioFileInput input(std::string path = "recordings/spool-1.wav") const {
    return MeetingAudioFileInput{kApiBase, "meet-1", 3, std::move(path), "audio/wav", "uid-1"};
  }

  std::expected<MeetingAudioUploadResult, std::string> upload(MeetingAudioFileInput in, std::string window = "main") {
    // The coroutine is run to its end before returning, so tests can look at the result, the
    // session calls and the requests right away.
    return run_to_end(upload_meeting_audio(env, std::move(window), std::move(in)));
  }

  void answer(FakeResponse response) {
    fakes.server().route_on(kApiHost, "POST", "/meetings/meet-1/audio/3", std::move(response));
  }

  Fakes& fakes = Fakes::get();
  testsupport::TempDir dir;
  fs::path cache = dir / "cache";
  UploadEnvironment env;
  bool signed_in = true;
  std::vector<std::string> session_calls;
  std::optional<std::string> active_spool;
};

// The exchange ends at its deadline when the service never answers: the deadline is asked with
// the recording's size, and a stalled host fails the upload instead of holding it.
TEST_F(UploadTest, AStalledServiceEndsAtTheDeadline) {
  // 4 + 996 = 1000 bytes, the size the deadline must be asked with.
  write_file(cache / "recordings" / "spool-1.wav", "RIFF" + std::string(996, 'a'));
  // The answer would be a valid one, but it comes after 30 s, so only the 300 ms deadline can end
  // the upload first.
  answer(FakeResponse{.body = R"({"audioKey":"late"})", .delay = std::chrono::milliseconds(30'000)});
  std::vector<std::uint64_t> asked;
  env.deadline = [&asked](std::uint64_t size) {
    asked.push_back(size);
    return std::chrono::milliseconds(300);
  };
  auto uploaded = upload(input());
  ASSERT_FALSE(uploaded.has_value());
  EXPECT_EQ(uploaded.error(), "The meeting audio upload failed.");
  // The list holds a single entry, so the deadline was asked exactly once.
  EXPECT_EQ(asked, std::vector<std::uint64_t>{1000});
}

TEST_F(UploadTest, SendsOneExactMultipartRequest) {
  std::string audio = "RIFF";
  // Because 7 is odd, i * 7 runs through all 256 byte values: zeros, line ends and bytes that
  // aren't valid UTF-8 must all arrive unchanged.
  for (int i = 0; i < 200'000; ++i) audio.push_back(static_cast<char>(i * 7));
  write_file(cache / "recordings" / "spool-1.wav", audio);
  auto& recorder = fakes.recorder();
  // The recorder is shared as well, and the count of requests below depends on starting from none.
  recorder.clear();
  const std::string answer_body = R"({"audioKey":"meetings/meet-1/3.wav","extra":true})";
  // The recorder sends this text as it stands, so the length has to be computed from the body. The
  // extra key in the body must be ignored.
  recorder.answer_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(answer_body.size()) + "\r\nConnection: close\r\n\r\n" + answer_body);

  auto in = input();
  // The trailing slash must not lead to a double slash in the request line.
  in.api_base = "https://api.dev.kandro.ai/";
  in.mime_type = "audio/wav;rate=16000";
  auto uploaded = upload(in);
  ASSERT_TRUE(uploaded) << uploaded.error();
  // 200,004 is the audio alone, "RIFF" and 200,000 bytes, without the multipart frame.
  EXPECT_EQ(uploaded->to_json().dump(), R"({"audioKey":"meetings/meet-1/3.wav","sizeBytes":200004})");
  EXPECT_EQ(session_calls, std::vector<std::string>{"uid-1"});

  auto requests = recorder.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0];
  const std::size_t head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::vector<std::string> lines;
  // head_end is itself the start of a CR LF, so the search for the end of a line always succeeds,
  // and the last header ends exactly there.
  for (std::size_t at = 0; at < head_end;) {
    std::size_t next = raw.find("\r\n", at);
    lines.push_back(raw.substr(at, next - at));
    at = next + 2;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "POST /meetings/meet-1/audio/3 HTTP/1.1");
  std::vector<std::string> headers(lines.begin() + 1, lines.end());
  std::string boundary;
  // 44 is the length of the header text up to and including "boundary=", so what remains is the
  // boundary itself.
  for (const auto& h : headers)
    if (h.starts_with("Content-Type: multipart/form-data; boundary=")) boundary = h.substr(44);
  ASSERT_TRUE(boundary.starts_with("----ZorviMeeting-")) << boundary;
  // 17 characters of fixed prefix and 36 more. The size check in the last test counts on the same
  // 53.
  EXPECT_EQ(boundary.size(), 17u + 36u);
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"3\"\r\n"
                           "Content-Type: audio/wav;rate=16000\r\n\r\n" +
                           audio + "\r\n--" + boundary + "--\r\n";
  // Sorting leaves the order of the headers open but not their number: one added by the HTTP
  // client on its own would fail the comparison.
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers, (std::vector<std::string>{"Authorization: Bearer id-token-1",
                                               "Content-Length: " + std::to_string(body.size()),
                                               "Content-Type: multipart/form-data; boundary=" + boundary,
                                               "Host: api.dev.kandro.ai"}));
  // Compared as a bool, so a difference doesn't print two binary bodies of 200 KB. The message
  // gives the length instead.
  EXPECT_TRUE(raw.substr(head_end + 4) == body) << "a body of " << raw.size() - head_end - 4 << " bytes differs";
  // A successful upload neither removes nor shortens the recording.
  EXPECT_EQ(fs::file_size(cache / "recordings" / "spool-1.wav"), audio.size());
}

TEST_F(UploadTest, ChecksRunInOrderAndStopBeforeAnyRequest) {
  write_file(cache / "recordings" / "spool-1.wav", "RIFF0000");
  write_file(cache / "recordings" / "empty.wav", "");
  {
    // Seeking to the limit and writing one byte makes a file one byte too large without filling
    // the disk. The block closes the stream, so the size is on disk before the cases run.
    std::ofstream big(cache / "recordings" / "big.wav", std::ios::binary);
    big.seekp(209'715'200);
    big.put('x');  // sparse, 209,715,201 bytes
  }
  struct Case {
    std::string label;
    std::function<void(MeetingAudioFileInput&, std::string& window, bool& signed_in)> change;
    std::string expected;
    bool asks_session;
  };
  // Several cases have two faults at once, and the sentence shows which check comes first: the
  // window before the address, the address before the file, the file before the session, the
  // session before the type, the type before the size. A launcher window is refused even with
  // everything else valid.
  const Case cases[] = {
      {"launcher window, all else valid", [](auto&, auto& w, auto&) { w = "launcher"; },
       std::string(kUploadFromMainOnly), false},
      {"launcher window, bad base", [](auto& in, auto& w, auto&) { w = "launcher"; in.api_base = "x"; },
       std::string(kUploadFromMainOnly), false},
      {"bad base and missing file", [](auto& in, auto&, auto&) { in.api_base = "https://evil.example"; in.path = "recordings/none.wav"; },
       std::string(kApiAddressNotAllowed), false},
      {"missing file, signed out", [](auto& in, auto&, auto& s) { in.path = "recordings/none.wav"; s = false; },
       std::string(kRecordingFileUnavailable), false},
      {"signed out, bad type", [](auto& in, auto&, auto& s) { in.mime_type = "text/plain"; s = false; },
       "Not signed in", true},
      {"empty uid", [](auto& in, auto&, auto&) { in.expected_uid = ""; },
       "This recording belongs to a different signed-in account.", true},
      {"bad type, too large", [](auto& in, auto&, auto&) { in.mime_type = "audio/mpeg"; in.path = "recordings/big.wav"; },
       std::string(kAudioFormatInvalid), true},
      {"too large", [](auto& in, auto&, auto&) { in.path = "recordings/big.wav"; }, std::string(kAudioTooLarge), true},
      {"empty", [](auto& in, auto&, auto&) { in.path = "recordings/empty.wav"; }, std::string(kAudioEmpty), true},
      {"still recording", [this](auto&, auto&, auto&) { active_spool = "recordings/spool-1.wav"; },
       std::string(kRecordingInProgress), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto in = input();
    std::string window = "main";
    // The fields are put back before each case, because a change such as signing out or setting
    // the active spool would otherwise leak into the next one.
    signed_in = true;
    active_spool.reset();
    session_calls.clear();
    c.change(in, window, signed_in);
    auto uploaded = upload(in, window);
    EXPECT_EQ(uploaded ? std::string("(uploaded)") : uploaded.error(), c.expected);
    // The checks on window, address and file must not ask for a session, while those on type, size
    // and a running recording come after it.
    EXPECT_EQ(!session_calls.empty(), c.asks_session);
  }
  // Without a cache folder the path is never looked at.
  session_calls.clear();
  env.cache_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no paths")); };
  // This path has a wrong form too, so the sentence about the folder shows that the folder is
  // asked for first.
  EXPECT_EQ(upload(input("Recordings\\x")).error(), kRecordingFolderUnavailable);
  EXPECT_TRUE(session_calls.empty());
  // The fixture cleared the count at the start, so this covers every case above: none of them
  // reached the fake.
  EXPECT_EQ(fakes.server().request_count(), 0u);
}

TEST_F(UploadTest, AnswersOfTheServer) {
  write_file(cache / "recordings" / "spool-1.wav", "RIFF0000");
  // The fixed text around the padding is 25 bytes, so the whole is exactly 4096. The padding sits
  // in an extra key, which leaves the answer valid.
  const std::string ok_4096 = R"({"audioKey":"k","pad":")" + std::string(4096 - 25, 'p') + R"("})";
  ASSERT_EQ(ok_4096.size(), 4096u);
  struct Case {
    std::string label;
    FakeResponse response;
    std::string expected;
  };
  // 4096 bytes are the most that is read, for failures too: an oversized 500 is reported by its
  // size and not by its status. The 4097th byte of the second case is a space, so only the length
  // is wrong with it. The chunked answer is split in the middle of the key's name and has to be
  // joined before it is parsed.
  const Case cases[] = {
      {"4096 bytes", {200, {}, ok_4096}, "key:k"},
      {"4097 bytes", {200, {}, ok_4096 + " "}, std::string(kResponseTooLarge)},
      {"4097 bytes of failure", {500, {}, std::string(4097, 'e')}, std::string(kResponseTooLarge)},
      {"500 empty", {500, {}, ""}, "Meeting audio upload failed (500)"},
      {"500 with text", {500, {}, std::string(300, 'e')}, "Meeting audio upload failed (500): " + std::string(200, 'e')},
      {"302 not followed", {302, {{"Location", "https://api.kandro.ai/elsewhere"}}, ""},
       "Meeting audio upload failed (302)"},
      {"not UTF-8", {200, {}, "{\"audioKey\":\"\xff\"}"}, std::string(kResponseInvalid)},
      {"empty key", {200, {}, R"({"audioKey":""})"}, std::string(kUploadMissingAudioKey)},
      {"chunked", {200, {}, "", {R"({"audio)", R"(Key":"c"})"}}, "key:c"},
      {"dropped", {200, {}, "", {}, std::chrono::milliseconds(0), true}, std::string(kUploadFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared for each case, so the count below is about this upload alone.
    fakes.server().clear_requests();
    answer(c.response);
    auto uploaded = upload(input());
    EXPECT_EQ(uploaded ? "key:" + uploaded->audio_key : uploaded.error(), c.expected);
    // The dropped connection counts here as well: the request arrived once and must not be tried
    // again.
    EXPECT_EQ(fakes.server().request_count(), 1u);  // never a second request, a redirect included
  }
}

TEST(UploadCommand, ArgumentsAreReadFirst) {
  // No states are installed on this app, so the errors can only come from reading the arguments.
  auto app = shell::testing::FakeApp::make();
  auto missing = shell::testing::call(*app, "upload_meeting_audio_file");
  ASSERT_TRUE(missing.dispatched);
  EXPECT_EQ(missing.error(),
            "invalid args `input` for command `upload_meeting_audio_file`: command upload_meeting_audio_file missing "
            "required key input");
  // A negative segment fails while the input is being read. Only the start of the message is
  // compared here.
  auto negative = shell::testing::call(
      *app, "upload_meeting_audio_file",
      platform::OrderedJson{{"input",
                             {{"apiBase", kApiBase}, {"meetingId", "m"}, {"segment", -1}, {"path", "recordings/a.wav"},
                       {"mimeType", "audio/wav"}, {"expectedUid", "u"}}}});
  EXPECT_TRUE(negative.error().starts_with("invalid args `input` for command `upload_meeting_audio_file`: "))
      << negative.error();
}

// ---- the whole client

std::string jwt(const std::string& uid) {
  // Builds the three dot-separated parts of a token with a placeholder signature. The account is
  // in "sub", and the upload below expects that same uid.
  return base::base64url_encode(std::string_view(R"({"alg":"none"})")) + "." +
         base::base64url_encode("{\"sub\":\"" + uid + "\"}") + ".sig";
}

TEST_F(UploadTest, RecordSignInAndUploadThroughTheClient) {
  auto& server = fakes.server();
  const std::string id_token = jwt("uid-7");
  // Signing in takes three answers from two hosts: the link is verified for a sign-in token, that
  // is exchanged for the id token, and the profile is fetched. The id token must come back later
  // as the bearer of the upload.
  server.route_on("auth.kandro.ai", "POST", "/auth/magic-link/verify",
                  FakeResponse{200, {}, R"({"signInToken":"sit","emailAddresses":[{"address":"jo@corp.io"}]})"});
  server.route_on("identitytoolkit.googleapis.com", "POST", "/v1/accounts:signInWithCustomToken",
                  FakeResponse{200, {}, "{\"idToken\":\"" + id_token + "\",\"refreshToken\":\"r\",\"expiresIn\":\"3600\"}"});
  server.route_on("auth.kandro.ai", "GET", "/profile", FakeResponse{200, {}, R"({"name":"Jo"})"});
  fakes.recorder().clear();
  // The body is 18 bytes long, and the length is written by hand, so the two have to be changed
  // together.
  fakes.recorder().answer_with("HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: close\r\n\r\n{\"audioKey\":\"a/0\"}");

  zorvi::testing::XdgHome home;
  // The client is a separate process, started only when the fakes are up, and it finds them
  // through the environment it inherits.
  zorvi::testing::HeadlessProcess client(home);
  // Like the other fixtures' invoke, but with a window to call from, because the upload depends on
  // it.
  auto invoke = [&](const std::string& name, zorvi::testing::Json args, std::string window = "main") {
    auto reply = client.request({{"invoke", name}, {"window", window}, {"args", std::move(args)}});
    EXPECT_TRUE(reply) << name << ": " << client.stderr_text();
    return reply ? *reply : zorvi::testing::Json();
  };
  ASSERT_EQ(invoke("auth_magic_link", {{"token", "t"}, {"firebaseApiKey", "k"}, {"dev", false}})["ok"], true);
  auto started = invoke("start_meeting_capture", zorvi::testing::Json::object());
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string running = invoke("active_meeting_spool", zorvi::testing::Json::object())["value"];
  // Some audio is on disk before the stop.
  std::filesystem::path spool_file;
  // The command's answer isn't used as a path on disk. The file is looked up by its name anywhere
  // under the cache folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.root() / "cache"))
    if (e.path().filename() == std::filesystem::path(running).filename()) spool_file = e.path();
  ASSERT_TRUE(testing::wait_for_spool_bytes(spool_file, 8192)) << running;
  zorvi::testing::Json early = {{"apiBase", "https://api.dev.kandro.ai"}, {"meetingId", "meet-9"}, {"segment", 0},
                                {"path", running}, {"mimeType", "audio/wav"}, {"expectedUid", "uid-7"}};
  // The same recording is accepted after the stop, so this refusal is due to the running capture
  // alone.
  EXPECT_EQ(invoke("upload_meeting_audio_file", {{"input", early}})["error"], std::string(kRecordingInProgress));
  auto stopped = invoke("stop_meeting_capture", zorvi::testing::Json::object());
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  const std::string path = stopped["value"];

  zorvi::testing::Json input = {{"apiBase", "https://api.dev.kandro.ai/"}, {"meetingId", "meet-9"}, {"segment", 0},
                                {"path", path}, {"mimeType", "audio/wav"}, {"expectedUid", "uid-7"}};
  // The input is the very one that succeeds next, which leaves the window as the only reason for
  // the refusal.
  EXPECT_EQ(invoke("upload_meeting_audio_file", {{"input", input}}, "launcher")["error"],
            std::string(kUploadFromMainOnly));
  auto uploaded = invoke("upload_meeting_audio_file", {{"input", input}});
  ASSERT_EQ(uploaded["ok"], true) << uploaded.dump();
  EXPECT_EQ(uploaded["value"]["audioKey"], "a/0");

  auto posts = fakes.recorder().requests();
  // Three uploads were asked for and only the last was sent: the two refused ones never reached
  // the host.
  ASSERT_EQ(posts.size(), 1u);
  const std::string& raw = posts[0];
  EXPECT_TRUE(raw.starts_with("POST /meetings/meet-9/audio/0 HTTP/1.1\r\n"));
  EXPECT_NE(raw.find("\r\nAuthorization: Bearer " + id_token + "\r\n"), std::string::npos);
  const std::uint64_t size = uploaded["value"]["sizeBytes"];
  // 44 bytes are the WAV header, so anything more means that audio was recorded.
  EXPECT_GT(size, 44u);
  // "RIFF" is part of the search, so a match also shows that the file starts right after the blank
  // line of its part.
  const std::size_t audio_at = raw.find("filename=\"0\"\r\nContent-Type: audio/wav\r\n\r\nRIFF");
  ASSERT_NE(audio_at, std::string::npos);
  // 41 is the length of the matched text before "RIFF", so audio_at + 41 is the first byte of the
  // file. After the file come 2 + 2 + 53 + 4 = 61 bytes, with 53 for the boundary's 17 + 36
  // characters. What is left must equal the reported size.
  EXPECT_EQ(raw.size() - (audio_at + 41) - 2 - 2 - 53 - 4, size);  // the file, then CR LF "--" boundary "--" CR LF
  EXPECT_EQ(client.finish(), 0);
}

}  // namespace
}  // namespace zorvi::meetings
