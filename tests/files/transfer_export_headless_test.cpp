// Saving, exporting and uploading through the whole client: the headless binary, its scripted
// dialogs and the TLS fake of the transfer store that every host is sent to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/headless_process.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/file_util.h"
#include "base/time.h"
#include "transfer_store_fake.h"
#include "support/folder_wait.h"

namespace zorvi::testing {
namespace {

namespace fs = std::filesystem;
using files::testing::kObjectPath;
using files::testing::kRegionalHost;
using files::testing::TransferStoreFake;

// Gtest builds this fixture anew for each test, and each test starts its own client on the new
// home. The tests talk to the client through call() and chunk() and then look at the real folders:
// downloads receives what is saved or exported, projects is the folder that one test grants.
class TransferExportHeadless : public ::testing::Test {
 protected:
  XdgHome home;
  // Members are built in declaration order, and both paths call home.root(), so home has to stay
  // above them.
  fs::path downloads = home.root() / "home" / "Downloads";
  fs::path projects = home.root() / "home" / "Projects";
  void SetUp() override {
    fs::create_directories(downloads);
    fs::create_directories(projects);
  }
  // Hands back the whole reply, so that a test can look at ok, value or error itself. A request
  // without a reply is recorded as a failure with the client's stderr. The macro is EXPECT because
  // ASSERT can't be used in a function that returns a value, so the caller goes on with an empty
  // Json.
  Json call(HeadlessProcess& client, const std::string& command, Json args = Json::object()) {
    auto reply = client.request({{"invoke", command}, {"args", std::move(args)}});
    EXPECT_TRUE(reply) << client.stderr_text();
    return reply ? *reply : Json();
  }
  // Unlike the commands sent by call(), a chunk carries its bytes as the request body and its
  // handle and offset as headers. The offset is the decimal count of bytes sent before this chunk.
  Json chunk(HeadlessProcess& client, const std::string& handle, std::uint64_t offset, std::string_view bytes) {
    auto reply = client.request({{"invoke", "append_file_export_chunk"},
                                 {"body_base64", base::base64_encode(bytes)},
                                 {"headers", {{"x-zorvi-export-handle", handle},
                                              {"x-zorvi-export-offset", std::to_string(offset)}}}});
    EXPECT_TRUE(reply) << client.stderr_text();
    return reply ? *reply : Json();
  }
  std::size_t temporaries() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(downloads)) n += e.path().filename().string().starts_with(".zorvi-save-");
    return n;
  }
};

TEST_F(TransferExportHeadless, SaveExportAndReloadThroughTheClient) {
  HeadlessProcess client(home);
  // One path for each save dialog, in the order the test causes them: save_file first, then the
  // two exports.
  ASSERT_TRUE(client.request({{"script", {{"save_pick", Json::array({(downloads / "notes.txt").string(),
                                                                     (downloads / "export.bin").string(),
                                                                     (downloads / "lost.bin").string()})}}}}));
  auto saved = call(client, "save_file", {{"suggestedName", "notes.txt"}, {"base64", "aGVsbG8="}});
  EXPECT_EQ(saved["value"], (downloads / "notes.txt").string()) << saved.dump();
  EXPECT_EQ(base::read_file(downloads / "notes.txt").value_or(""), "hello");

  auto begun = call(client, "begin_file_export", {{"suggestedName", "export.bin"}});
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  std::string handle = begun["value"];
  EXPECT_EQ(chunk(client, handle, 0, "part one, ")["ok"], true);
  // The first chunk is 10 bytes long, so the second starts at offset 10 and brings the export to
  // 18.
  EXPECT_EQ(chunk(client, handle, 10, "part two")["ok"], true);
  // Offset 0 doesn't follow 18 bytes, so the chunk is refused. The export outlives the refusal:
  // the finish below still succeeds and the file holds the first two parts only.
  EXPECT_EQ(chunk(client, handle, 0, "again")["error"], "The file chunks arrived out of order.");
  auto finished = call(client, "finish_file_export", {{"handle", handle}});
  EXPECT_EQ(finished["value"], (downloads / "export.bin").string()) << finished.dump();
  EXPECT_EQ(base::read_file(downloads / "export.bin").value_or(""), "part one, part two");

  // A reload of the page ends the exports it had begun.
  std::string lost = call(client, "begin_file_export", {{"suggestedName", "lost.bin"}})["value"];
  EXPECT_EQ(chunk(client, lost, 0, "partial")["ok"], true);
  ASSERT_TRUE(client.request({{"page_load", "started"}, {"window", "main"}}));
  // Offset 7 is the right one after the seven bytes of "partial", so the refusal comes from the
  // ended export and not from the order of the chunks.
  EXPECT_EQ(chunk(client, lost, 7, "more")["error"], "The file export is no longer active.");
  // The wait allows for a temporary file that is removed after the page load was answered. If it
  // gives up, the count below shows how many are left.
  EXPECT_TRUE(testsupport::wait_for_folder(downloads, [&] { return temporaries() == 0; }));
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_FALSE(fs::exists(downloads / "lost.bin"));
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

// A file the user keeps private stays private when a save or an export replaces it, and one
// shared with the group stays shared.
TEST_F(TransferExportHeadless, SaveAndExportKeepTheModeOfTheFileTheyReplace) {
  // Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
  // directly with 0600 or 0664. If stat fails, the zeroed struct gives 0, which matches neither.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  // The ending chooses the route, .txt for save_file and .bin for an export. Under a umask of 022
  // a new file usually gets 0644; 0600 is tighter and 0664 looser, so no single mode for new files
  // could pass all four rows.
  const std::pair<const char*, mode_t> files[] = {
      {"private-save.txt", 0600}, {"private-export.bin", 0600}, {"shared-save.txt", 0664}, {"shared-export.bin", 0664}};
  for (const auto& [name, mode] : files) {
    ASSERT_TRUE(base::atomic_replace(downloads / name, std::string_view("old")));
    // chmod isn't filtered by the umask, while a mode given at creation is: 0664 would become 0644
    // under 022.
    ASSERT_EQ(::chmod((downloads / name).c_str(), mode), 0);
  }
  HeadlessProcess client(home);
  Json picks = Json::array();
  for (const auto& [name, mode] : files) picks.push_back((downloads / name).string());
  ASSERT_TRUE(client.request({{"script", {{"save_pick", picks}}}}));
  for (const auto& [name, mode] : files) {
    SCOPED_TRACE(name);
    if (std::string_view(name).ends_with(".txt")) {
      auto saved = call(client, "save_file", {{"suggestedName", name}, {"base64", "bmV3"}});
      EXPECT_EQ(saved["value"], (downloads / name).string()) << saved.dump();
    } else {
      auto begun = call(client, "begin_file_export", {{"suggestedName", name}});
      ASSERT_EQ(begun["ok"], true) << begun.dump();
      std::string handle = begun["value"];
      EXPECT_EQ(chunk(client, handle, 0, "new")["ok"], true);
      auto finished = call(client, "finish_file_export", {{"handle", handle}});
      EXPECT_EQ(finished["value"], (downloads / name).string()) << finished.dump();
    }
    // The content has to be checked too: a file that was never replaced would keep its mode as
    // well.
    EXPECT_EQ(base::read_file(downloads / name).value_or(""), "new");
    EXPECT_EQ(mode_of(downloads / name), mode);
  }
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

// Follows one file from the folder grant through prepare to the upload. The upload's headers carry
// the size and digest that prepare has to report, so both steps must agree on the bytes.
TEST_F(TransferExportHeadless, PrepareThenUploadAGrantedFile) {
  std::string content = "quarterly numbers\n";
  std::ofstream(projects / "q3.csv") << content;
  auto& store = TransferStoreFake::server();
  // The fake serves the whole test process, so requests of earlier tests would spoil the counts
  // below.
  store.clear_requests();
  store.route_on(kRegionalHost, "PUT", kObjectPath, testsupport::FakeResponse{200, {}, ""});

  HeadlessProcess client(home);
  ASSERT_TRUE(client.request({{"script", {{"folder_pick", projects.string()}}}}));
  ASSERT_EQ(call(client, "app_file_grant_pick")["ok"], true);
  std::string path = fs::canonical(projects / "q3.csv").string();
  auto prepared = call(client, "app_files_execute", {{"command", "files_transfer_prepare"}, {"payload", {{"path", path}}}});
  auto data = prepared["value"]["data"];
  EXPECT_EQ(data["fileName"], "q3.csv") << prepared.dump();
  EXPECT_EQ(data["mediaType"], "text/csv");
  EXPECT_EQ(data["sizeBytes"], content.size());
  std::string hex = data["sha256"];
  EXPECT_EQ(hex, base::sha256_hex(content));

  // Prepare reports the digest as hex, but the checksum header takes the same 32 raw bytes in
  // base64.
  auto digest = base::sha256(content);
  std::string expires = base::format_rfc3339_millis(std::chrono::system_clock::now() + std::chrono::minutes(5));
  Json payload = {{"path", path},
                  {"uploadUrl", std::string("https://") + kRegionalHost + kObjectPath + "?X-Amz-Signature=9a"},
                  {"expiresAt", expires},
                  {"requiredHeaders",
                   {{"content-type", "text/csv"},
                    {"content-length", std::to_string(content.size())},
                    {"x-amz-checksum-sha256", base::base64_encode(std::span<const std::uint8_t>(digest))},
                    {"x-amz-meta-transfer_user", "u1"},
                    {"x-amz-meta-transfer_expires", expires},
                    {"x-amz-tagging", "kind=transfer"}}}};
  // Only the store's own port: another one is refused before anything is sent.
  for (std::string port : {":8443", ":444"}) {
    SCOPED_TRACE(port);
    Json elsewhere = payload;
    elsewhere["uploadUrl"] = std::string("https://") + kRegionalHost + port + kObjectPath + "?X-Amz-Signature=9a";
    auto refused = call(client, "app_files_execute", {{"command", "files_transfer_upload"}, {"payload", elsewhere}});
    EXPECT_EQ(refused["value"]["error"], "UPLOAD_DESTINATION_NOT_ALLOWED") << refused.dump();
  }
  EXPECT_EQ(store.request_count(), 0u);
  Json written_port = payload;
  written_port["uploadUrl"] = std::string("https://") + kRegionalHost + ":443" + kObjectPath + "?X-Amz-Signature=9a";
  auto uploaded = call(client, "app_files_execute", {{"command", "files_transfer_upload"}, {"payload", written_port}});
  EXPECT_EQ(uploaded["value"].dump(), R"({"data":{"sizeBytes":18,"uploaded":true},"success":true})") << uploaded.dump();
  auto requests = store.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, content);
  // Exactly the signed headers, the length and the host: nothing of the client's own.
  std::map<std::string, std::string> sent;
  for (const auto& [name, value] : requests[0].headers) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Names are lowered first because their case carries no meaning, and emplace reports a name
    // that is already there; plain assignment would hide a header sent twice.
    EXPECT_TRUE(sent.emplace(lower, value).second) << "twice: " << name;
  }
  // The host stands without a port although the URL wrote :443, the default for https.
  const std::map<std::string, std::string> expected = {
      {"content-length", std::to_string(content.size())},
      {"content-type", "text/csv"},
      {"host", kRegionalHost},
      {"x-amz-checksum-sha256", payload["requiredHeaders"]["x-amz-checksum-sha256"]},
      {"x-amz-meta-transfer_expires", expires},
      {"x-amz-meta-transfer_user", "u1"},
      {"x-amz-tagging", "kind=transfer"},
  };
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

}  // namespace
}  // namespace zorvi::testing
