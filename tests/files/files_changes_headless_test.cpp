// Writing, deleting, undoing and watching through the whole client and its control protocol.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "app/headless_process.h"

namespace zorvi::testing {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Command calls through the control protocol, each answered within the request's bound.
struct FileCalls {
  HeadlessProcess& client;

  Json call(const std::string& command, Json args) const {
    auto reply = client.request({{"invoke", command}, {"args", std::move(args)}});
    EXPECT_TRUE(reply) << client.stderr_text();
    return reply ? *reply : Json();
  }
  // A file command's answer, its envelope without the call's own.
  Json files(const std::string& op, Json payload) const {
    return call("app_files_execute", {{"command", op}, {"payload", std::move(payload)}})["value"];
  }
  // Grants `folder` as the user picks it in the folder dialog; the pick command's reply.
  Json grant(const std::filesystem::path& folder) const {
    EXPECT_TRUE(client.request({{"script", {{"folder_pick", Json::array({folder.string()})}}}}));
    return call("app_file_grant_pick", Json::object());
  }
};

// A client's home with one folder the user can pick, by its canonical path.
class FilesChangesHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    canon = fs::canonical(folder).string();
  }
  XdgHome home;
  fs::path folder = home.root() / "home" / "Work";
  std::string canon;
};

TEST_F(FilesChangesHeadless, WriteDeleteUndoAndAWatchEndedByAReload) {
  HeadlessProcess client(home);
  FileCalls calls{client};
  auto picked = calls.grant(folder);
  ASSERT_EQ(picked["ok"], true) << picked.dump();
  EXPECT_EQ(calls.files("files_write", {{"path", canon + "/n.txt"}, {"content", "x"}})["error"], "GRANT_READ_ONLY");
  ASSERT_EQ(calls.call("app_file_grant_set_write", {{"grantId", picked["value"]["id"]}, {"write", true}})["ok"], true);

  auto written = calls.files("files_write", {{"path", canon + "/notes.txt"}, {"content", "line one\n"}, {"mode", "create"}});
  EXPECT_EQ(written.dump(), R"({"data":{"path":")" + canon + R"(/notes.txt","sizeBytes":9},"success":true})");
  EXPECT_EQ(calls.files("files_write", {{"path", canon + "/notes.txt"}, {"content", "two\n"}, {"mode", "append"}})["data"]["sizeBytes"], 13);
  EXPECT_EQ(read_all(folder / "notes.txt"), "line one\ntwo\n");

  auto deleted = calls.files("files_delete", {{"path", canon + "/notes.txt"}});
  ASSERT_EQ(deleted["success"], true) << deleted.dump();
  std::string token = deleted["data"]["undoToken"];
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));
  // The item lies in its token folder in app-file-trash, beside the grants' file.
  std::optional<fs::path> token_folder;
  for (const auto& entry : fs::recursive_directory_iterator(home.root()))
    if (entry.path().filename() == token) token_folder = entry.path();
  ASSERT_TRUE(token_folder);
  EXPECT_EQ(token_folder->parent_path().filename(), "app-file-trash");
  EXPECT_TRUE(fs::exists(token_folder->parent_path().parent_path() / "app-file-grants.v1.json"));
  EXPECT_EQ(read_all(*token_folder / "notes.txt"), "line one\ntwo\n");
  auto undone = calls.files("files_undo", {{"undoToken", token}});
  EXPECT_EQ(undone.dump(), R"({"data":{"restoredTo":")" + canon + R"(/notes.txt"},"success":true})");
  EXPECT_EQ(read_all(folder / "notes.txt"), "line one\ntwo\n");

  // A watch that nothing satisfies runs until the main page loads anew. Two starts under one
  // watch id: the one that finds the id taken answers at once, and by then the other is
  // registered, so the reload that follows finds it.
  for (int id : {77, 78}) {
    client.send({{"id", id}, {"invoke", "app_files_execute"},
                 {"args", {{"command", "files_watch_start"},
                           {"payload", {{"path", canon}, {"watchId", "0e0c6a64-1b8f-4b47-9a3e-2f6b0f6f7a10"},
                                        {"threadId", "t"}, {"timeoutSeconds", 60}, {"pattern", "never-*"}}}}}});
  }
  auto reply_to = [](int id) {
    return [id](const Json& l) { return l.contains("id") && l["id"] == id && l.contains("ok"); };
  };
  auto taken = client.wait_for([&](const Json& l) { return reply_to(77)(l) || reply_to(78)(l); });
  ASSERT_TRUE(taken) << client.stderr_text();
  EXPECT_EQ((*taken)["value"].dump(),
            R"({"error":"WATCH_EXISTS","message":"That watch is already active.","success":false})");
  const int running = (*taken)["id"] == 77 ? 78 : 77;
  ASSERT_TRUE(client.request({{"page_load", "started"}, {"window", "main"}}));
  // The watch's reply may have come while the reload's own was awaited.
  std::optional<Json> ended;
  for (const auto& line : client.seen())
    if (!ended && reply_to(running)(line)) ended = line;
  if (!ended) ended = client.wait_for(reply_to(running));
  ASSERT_TRUE(ended) << client.stderr_text();
  EXPECT_EQ((*ended)["value"].dump(),
            R"({"error":"WATCH_CANCELLED","message":"The file watch was cancelled.","success":false})");
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

// An append that runs out of room answers "Could not append" and takes back the part of it
// that was written, so that the retry the user makes appends it once. The client runs with a
// file-size limit of 256 KiB, which its disk has run into for this one file.
TEST_F(FilesChangesHeadless, AnAppendThatRunsOutOfRoomLeavesTheFileAsItWas) {
  struct sigaction ignore{}, old_action{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 256 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::optional<HeadlessProcess> started;
  started.emplace(home);  // the limit and the ignored signal go with it
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  HeadlessProcess& client = *started;
  FileCalls calls{client};
  auto picked = calls.grant(folder);
  ASSERT_EQ(picked["ok"], true) << picked.dump();
  ASSERT_EQ(calls.call("app_file_grant_set_write", {{"grantId", picked["value"]["id"]}, {"write", true}})["ok"], true);
  ASSERT_EQ(calls.files("files_write", {{"path", canon + "/log.txt"}, {"content", "start\n"}})["success"], true);

  auto full = calls.files("files_write", {{"path", canon + "/log.txt"}, {"content", std::string(500'000, 'x')}, {"mode", "append"}});
  EXPECT_EQ(full.dump(), R"({"error":"FILE_IO_ERROR","message":"Could not append to the file.","success":false})");
  EXPECT_EQ(read_all(folder / "log.txt"), "start\n");
  EXPECT_EQ(calls.files("files_write", {{"path", canon + "/log.txt"}, {"content", "end\n"}, {"mode", "append"}})["data"]["sizeBytes"], 10);
  EXPECT_EQ(read_all(folder / "log.txt"), "start\nend\n");
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

}  // namespace
}  // namespace zorvi::testing
