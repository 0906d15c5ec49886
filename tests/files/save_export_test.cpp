// save_file and the export channel through their commands, on the headless backend with its
// scripted save dialog, driven as the dispatcher drives them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/co.h"
#include "base/file_util.h"
#include "file_fixture.h"
#include "files/export_commands.h"
#include "files/file_access_state.h"
#include "files/file_save.h"
#include "files/module.h"
#include "platform/dispatcher.h"
#include "support/folder_wait.h"
#include "support/headless_test_app.h"

namespace zorvi::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only keeps a broken build from hanging the suite.
constexpr auto kAnswerLimit = 30s;
using platform::OrderedJson;

TEST(SanitizeFileName, CleansTheSuggestion) {
  // Each forbidden character becomes one underscore, so the six before x in the second case give
  // six. White space is trimmed at the ends, Unicode kinds included, but kept inside. Control
  // characters and a final dot stay, and a name with nothing left becomes "download". The literal
  // is split after \x01 because the c that follows is a hex digit and would be read as part of the
  // escape.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b:c?.txt", "a_b_c_.txt"},
      {"\"*<>|\\x", "______x"},
      {"  report.pdf \t", "report.pdf"},
      {"\xc2\xa0\xe3\x80\x80notes\xe2\x80\xa8", "notes"},  // no-break, ideographic, line separator
      {"in  side", "in  side"},
      {"", "download"},
      {"   ", "download"},
      {"tab\x01" "ctrl.txt", "tab\x01" "ctrl.txt"},
      {"trailing.", "trailing."},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sanitize_file_name(in), out);
  }
}

TEST(LocalSaveDestination, PathsAndFileUrls) {
  // Flattens the three results into text: an error, no destination because the dialog was
  // dismissed, or a path.
  auto text = [](const SavePick& p) { return !p ? "error: " + p.error() : *p ? (*p)->string() : std::string("none"); };
  // Percent escapes are decoded in file URLs, where the host may be empty or localhost. Another
  // host, another scheme or a relative path is refused, while a dismissed dialog passes through as
  // "none" and is no error.
  const std::pair<std::optional<fs::path>, std::string> cases[] = {
      {std::nullopt, "none"},
      {fs::path("/home/u/a b.txt"), "/home/u/a b.txt"},
      {fs::path("file:///home/u/a%20b.txt"), "/home/u/a b.txt"},
      {fs::path("file://localhost/tmp/x"), "/tmp/x"},
      {fs::path("file://server/share/x"), "error: Only local filesystem destinations are supported."},
      {fs::path("https://example.com/x"), "error: Only local filesystem destinations are supported."},
      {fs::path("relative.txt"), "error: Only local filesystem destinations are supported."},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(text(local_save_destination(answer)), expected);
  }
}

// When ok is false, value holds the error text as a JSON string, so tests compare both outcomes
// through the same field.
struct Answer {
  bool ok = false;
  OrderedJson value;
  // Lets a failed assertion print the command's answer.
  friend std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << (a.ok ? "ok " : "error ") << a.value.dump();
  }
};

// Runs the commands against one headless app, with the user's side scripted: a test queues the
// dialog's answer, calls a command and then looks at the reply, the Downloads folder and the
// captured output. The state is shared with the app, so a test can also look into the running
// exports.
class SaveAndExport : public testing::FileTree {
 protected:
  void SetUp() override {
    app = testsupport::make_headless_app(platform::AppBuilder{}, out.file());
    // The state must be managed before the first command runs; it is the same object the tests
    // inspect through their own pointer.
    app->state().manage(state);
    folder = dir("Downloads");
  }

  // Calls a command from `label`'s page and runs the main thread until it answers.
  Answer invoke(std::string_view name, platform::CommandBody body, platform::Headers headers = {},
                std::string label = "main") {
    // The handler is looked up by name in kCommands, so a command missing from that table fails
    // the test here.
    platform::AsyncHandler handler = nullptr;
    for (const auto& entry : kCommands)
      if (entry.name == name) handler = entry.async;
    EXPECT_TRUE(handler) << name;
    // The reply comes back through the main thread, as a page's does; a late one finds its slot.
    auto reply = std::make_shared<std::optional<platform::Reply>>();
    platform::CommandRequest request;
    request.name = std::string(name);
    request.body = std::move(body);
    request.headers = std::move(headers);
    // The label decides whose export this is: a handle begun by "main" is refused when "launcher"
    // presents it.
    request.caller = {label, label, "zorvi://localhost/"};
    // The slot is filled on the main thread, the thread that drain_until runs and that reads it,
    // so it needs no lock. The app and the slot are captured by shared pointer because an answer
    // may come after invoke has given up.
    request.reply = platform::ReplyHandle([app = app, reply](platform::Reply r) {
      app->run_on_main_thread([reply, r = std::move(r)]() mutable { *reply = std::move(r); });
    });
    platform::spawn_command_task(*app, handler, std::move(request));
    if (app->drain_until([&] { return reply->has_value(); }, kAnswerLimit))
      return {(*reply)->ok, std::get<OrderedJson>((*reply)->value)};
    ADD_FAILURE() << name << " did not answer";
    // After a timeout the caller gets an answer that is not ok, so the test goes on to report its
    // own mismatch.
    return {};
  }
  // Queues one answer for one dialog; an empty pick stands for a dismissed one. The script is
  // shared with the app, hence the mutex.
  void script_pick(std::optional<fs::path> pick) {
    std::lock_guard lock(app->script().mutex);
    app->script().save_picks.push_back(pick ? std::optional<std::string>(pick->string()) : std::nullopt);
  }
  // The suggested name plays no part in where the export goes: the scripted pick decides that.
  Answer begin(std::optional<fs::path> pick, std::string label = "main") {
    script_pick(pick);
    return invoke("begin_file_export", OrderedJson{{"suggestedName", "report.csv"}}, {}, std::move(label));
  }
  // The offset is passed as text so that forms such as "+0" can be sent. The two headers are
  // spelled in different letter case on purpose, since the lookup must not depend on it.
  Answer append(const std::string& handle, std::string offset, std::string_view bytes, std::string label = "main") {
    platform::Headers headers;
    headers.add("X-Zorvi-Export-Handle", handle);
    headers.add("x-zorvi-export-offset", std::move(offset));
    return invoke("append_file_export_chunk", platform::Bytes(bytes.begin(), bytes.end()), std::move(headers),
                  std::move(label));
  }
  Answer finish(const std::string& handle, std::string label = "main") {
    return invoke("finish_file_export", OrderedJson{{"handle", handle}}, {}, std::move(label));
  }
  Answer cancel(const std::string& handle, std::string label = "main") {
    return invoke("cancel_file_export", OrderedJson{{"handle", handle}}, {}, std::move(label));
  }
  // Names in the folder, sorted.
  std::vector<std::string> names(const fs::path& where) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(where)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string contents(const fs::path& file) {
    return base::read_file(file).value_or("<unreadable>");
  }
  // The backend writes a line for each save dialog, so the number of lines tells how many were
  // shown and their fields tell what was suggested.
  std::vector<OrderedJson> dialog_lines() {
    std::vector<OrderedJson> lines;
    for (auto& line : out.lines())
      if (line.contains("pick_save_path")) lines.push_back(line);
    return lines;
  }
  // The temporary files of pending saves in the folder.
  std::size_t temporaries(const fs::path& where) {
    std::size_t n = 0;
    // Prefix and suffix must both match; the comparison adds 1 or 0 to the count.
    for (const auto& name : names(where)) n += name.starts_with(".zorvi-save-") && name.ends_with(".tmp");
    return n;
  }

  // Declared before app, which writes to it, so that it is destroyed after this fixture's hold on
  // the app is gone.
  testsupport::CapturedOutput out;
  std::shared_ptr<platform::headless::HeadlessApp> app;
  std::shared_ptr<FileAccessState> state =
      std::make_shared<FileAccessState>(GrantStore{}, temp / "cfg/grants.json", temp / "trash", ProtectedFolders{});
  // Filled by SetUp; the scripted picks lie in it.
  fs::path folder;
};

TEST_F(SaveAndExport, SaveFileWritesTheDecodedBodyWhereTheUserChose) {
  testing::write_file(folder / "old.txt", "previous");
  struct Case {
    const char* name;
    std::optional<fs::path> pick;
    std::string base64;
    std::string expected;  // "ok <value>" or "error <value>"
    std::string saved;     // the file's content afterwards
  };
  // Decoding is strict: missing padding, a line break inside and the URL alphabet are each
  // refused. An empty body is valid and saves an empty file. A destination that does not work
  // fails with its own message although the body is good.
  const Case cases[] = {
      {"dismissed", std::nullopt, "aGk=", "ok null", ""},
      {"new file", folder / "a.txt", "aGVsbG8=", "ok " + OrderedJson((folder / "a.txt").string()).dump(), "hello"},
      {"replaces", folder / "old.txt", "bmV3", "ok " + OrderedJson((folder / "old.txt").string()).dump(), "new"},
      {"empty body", folder / "empty.txt", "", "ok " + OrderedJson((folder / "empty.txt").string()).dump(), ""},
      {"no padding", folder / "p.txt", "aGk", R"(error "Couldn't decode the file for saving.")", ""},
      {"line break", folder / "p.txt", "aGVs\nbG8=", R"(error "Couldn't decode the file for saving.")", ""},
      {"url alphabet", folder / "p.txt", "-_8=", R"(error "Couldn't decode the file for saving.")", ""},
      {"missing folder", folder / "nope" / "p.txt", "aGk=", R"(error "Couldn't prepare the file for saving.")", ""},
      {"no parent", fs::path("/"), "aGk=", R"(error "The save destination has no parent folder.")", ""},
      {"not local", fs::path("https://example.com/x"), "aGk=",
       R"(error "Only local filesystem destinations are supported.")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case queues one pick and has to use it up, even when decoding fails. One left over
    // would answer the next case's dialog.
    script_pick(c.pick);
    auto answer = invoke("save_file", OrderedJson{{"suggestedName", " a/b:c?.txt "}, {"base64", c.base64}});
    EXPECT_EQ((answer.ok ? "ok " : "error ") + answer.value.dump(), c.expected);
    // An ok answer of null means the dialog was dismissed. That case has no pick, so the content
    // is read only when a path came back.
    if (answer.ok && !answer.value.is_null()) {
      EXPECT_EQ(contents(c.pick->string()), c.saved);
    }
    EXPECT_EQ(temporaries(folder), 0u);
  }
  // Only what was saved is there: no temporary or backup file is left behind.
  EXPECT_EQ(names(folder), (std::vector<std::string>{"a.txt", "empty.txt", "old.txt"}));
  auto dialogs = dialog_lines();
  ASSERT_FALSE(dialogs.empty());
  // The suggestion is cleaned before the dialog sees it: the spaces around it go, and the slash,
  // colon and question mark become underscores.
  EXPECT_EQ(dialogs.back()["suggested"], "a_b_c_.txt");
  // Arguments are read before any dialog.
  auto missing = invoke("save_file", OrderedJson{{"suggestedName", "x"}});
  // The base64 argument is missing. The number of dialogs stays the same, so the user was not
  // asked in vain.
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(dialog_lines().size(), dialogs.size());
}

TEST_F(SaveAndExport, AnExportStreamsChunksInOrderAndCommitsOnce) {
  // Dismissing the dialog answers null, so the page can tell it from a handle and from an error.
  EXPECT_EQ(begin(std::nullopt).value, nullptr);  // dismissed: nothing on disk
  EXPECT_TRUE(names(folder).empty());

  testing::write_file(folder / "report.csv", "old destination");
  auto begun = begin(folder / "report.csv");
  ASSERT_TRUE(begun.ok) << begun;
  std::string handle = begun.value;
  EXPECT_EQ(handle.size(), 36u);
  // The chunks gather in a temporary file in the destination's folder, and the old destination is
  // replaced at the finish.
  EXPECT_EQ(temporaries(folder), 1u);

  std::string upper = handle;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Exactly 1 MiB, the largest chunk that is accepted.
  std::string first(1'048'576, 'a');
  // A leading plus is accepted, so "+0" counts as offset 0.
  EXPECT_EQ(append(handle, "+0", first).value, nullptr);
  // An offset must equal the number of bytes taken so far, 1,048,576 at this point. A repeat at 0
  // and a gap of one byte are both refused, and neither ends the export.
  EXPECT_EQ(append(handle, "0", first).value, "The file chunks arrived out of order.");  // the same chunk again
  EXPECT_EQ(append(handle, "1048577", "x").value, "The file chunks arrived out of order.");
  // Handles are matched as UUIDs, so upper case, braces and the urn form all find the export. The
  // two bytes move the next offset to 1,048,578, and the single "d" after them to 1,048,579.
  EXPECT_EQ(append("{" + upper + "}", "1048576", "bc").value, nullptr);
  EXPECT_EQ(append("urn:uuid:" + handle, "1048578", "d").value, nullptr);
  // Another window cannot touch it.
  EXPECT_EQ(append(handle, "1048579", "e", "launcher").value, "The file export is no longer active.");
  // The other window's chunk had the right offset and these calls have the right handle, so the
  // label alone is the reason for the refusal.
  EXPECT_EQ(finish(handle, "launcher").value, "The file export is no longer active.");
  EXPECT_EQ(cancel(handle, "launcher").value, "The file export is no longer active.");

  auto done = finish(upper);
  ASSERT_TRUE(done.ok) << done;
  EXPECT_EQ(done.value, (folder / "report.csv").string());
  // The accepted chunks are all there is; the refused ones left no bytes.
  EXPECT_EQ(contents(folder / "report.csv"), first + "bcd");
  EXPECT_EQ(names(folder), std::vector<std::string>{"report.csv"});  // one move, no backup
  // A finish uses the handle up, so neither a second finish nor a late chunk can reach the saved
  // file.
  EXPECT_EQ(finish(handle).value, "The file export is no longer active.");
  EXPECT_EQ(append(handle, "1048579", "e").value, "The file export is no longer active.");
}

TEST_F(SaveAndExport, ChunkRequestsAreCheckedInOrder) {
  auto begun = begin(folder / "out.bin");
  ASSERT_TRUE(begun.ok) << begun;
  std::string handle = begun.value;
  // Adds a header only when a value is given, so a missing header and an empty one are separate
  // cases.
  auto raw = [&](std::optional<std::string> h, std::optional<std::string> offset, platform::CommandBody body) {
    platform::Headers headers;
    if (h) headers.add("x-zorvi-export-handle", *h);
    if (offset) headers.add("x-zorvi-export-offset", *offset);
    return invoke("append_file_export_chunk", std::move(body), std::move(headers));
  };
  platform::Bytes one{'x'};
  const std::string bad_offset = "Invalid file export offset.";
  const std::string bad_body = "The file chunk must be raw bytes of at most 1 MiB.";
  struct Case {
    const char* name;
    std::optional<std::string> handle, offset;
    platform::CommandBody body;
    std::string expected;
  };
  // The rows follow the order of the checks: handle header, offset, body, form of the handle,
  // running export, then position. The first row has everything wrong and must name the handle.
  // 18446744073709551616 is 2^64 and does not fit, while one less is read as a number and fails
  // only because it is not the next offset. 1,048,577 bytes is one over the limit.
  const Case cases[] = {
      {"no handle, no offset", std::nullopt, std::nullopt, OrderedJson(nullptr), "Missing file export handle."},
      {"handle not visible ascii", std::string("h\xc3\xa9"), std::string("0"), one, "Missing file export handle."},
      {"no offset", handle, std::nullopt, one, bad_offset},
      {"minus zero", handle, std::string("-0"), one, bad_offset},
      {"hex", handle, std::string("0x10"), one, bad_offset},
      {"leading space", handle, std::string(" 0"), one, bad_offset},
      {"empty", handle, std::string(""), one, bad_offset},
      {"plus alone", handle, std::string("+"), one, bad_offset},
      {"overflow", handle, std::string("18446744073709551616"), one, bad_offset},
      {"json body", handle, std::string("0"), OrderedJson("eA=="), bad_body},
      {"empty body", handle, std::string("0"), platform::Bytes{}, bad_body},
      {"over 1 MiB", handle, std::string("0"), platform::Bytes(1'048'577, 'x'), bad_body},
      {"not a handle", std::string("report"), std::string("0"), one, "Invalid file export handle."},
      {"unknown handle", std::string("0f8fad5b-d9cb-469f-a165-70867728950e"), std::string("0"), one,
       "The file export is no longer active."},
      {"largest offset", handle, std::string("18446744073709551615"), one, "The file chunks arrived out of order."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = raw(c.handle, c.offset, c.body);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.expected);
  }
  EXPECT_EQ(invoke("finish_file_export", OrderedJson{{"handle", "x"}}).value, "Invalid file export handle.");
  EXPECT_EQ(invoke("cancel_file_export", OrderedJson{{"handle", "x"}}).value, "Invalid file export handle.");
  // Nothing above wrote a byte.
  EXPECT_EQ(append(handle, "0", "ok").value, nullptr);
  // Cancelling removes the temporary file and creates nothing at the destination, although two
  // bytes had been taken.
  EXPECT_EQ(cancel(handle).value, nullptr);
  EXPECT_EQ(temporaries(folder), 0u);
  EXPECT_FALSE(fs::exists(folder / "out.bin"));
  EXPECT_EQ(cancel(handle).value, "The file export is no longer active.");
}

TEST_F(SaveAndExport, AFailedWriteClosesTheExportUntilItIsCancelled) {
  auto run = [&](std::function<void()> body) { body(); };
  // Each round breaks an export the same way and ends it differently, since both cancel and finish
  // have to clear its temporary file.
  for (bool cancel_it : {false, true}) {
    SCOPED_TRACE(cancel_it ? "cancel" : "finish");
    std::string handle = begin(folder / "broken.bin").value;
    ASSERT_EQ(append(handle, "0", "abc").value, nullptr);
    run([&] {
      // The disk gives up: writes to this descriptor fail.
      auto found = state->exports()->find(handle, "main");
      ASSERT_TRUE(found);
      // The export's own lock guards its descriptor during the swap. The new one is open for
      // reading only, so the next write on it fails.
      std::lock_guard lock((*found)->lock);
      (*found)->file = UniqueFd(::open("/dev/null", O_RDONLY));
    });
    // Offset 3 is the right one after "abc", so it is the write that fails. The same call again is
    // then told that the export is no longer active.
    EXPECT_EQ(append(handle, "3", "def").value, "Couldn't write the file.");
    EXPECT_EQ(append(handle, "3", "def").value, "The file export is no longer active.");
    // The failure itself leaves the temporary file; it goes away with the cancel or finish that
    // follows.
    EXPECT_EQ(temporaries(folder), 1u);
    if (cancel_it) {
      EXPECT_EQ(cancel(handle).value, nullptr);
    } else {
      // Finish answers with an error here but still drops the temporary file.
      EXPECT_EQ(finish(handle).value, "The file export is no longer active.");
    }
    EXPECT_EQ(temporaries(folder), 0u);
    EXPECT_FALSE(fs::exists(folder / "broken.bin"));
  }
}

TEST_F(SaveAndExport, TheNinthExportIsRefusedAfterItsDialog) {
  std::vector<std::string> handles;
  for (int i = 0; i < 8; ++i) {
    // Even numbers belong to "launcher" and odd ones to "main", so reaching the limit shows that
    // it counts all windows together.
    auto begun = begin(folder / ("f" + std::to_string(i)), i % 2 ? "main" : "launcher");
    ASSERT_TRUE(begun.ok) << begun;
    handles.push_back(begun.value);
  }
  auto dialogs = dialog_lines().size();
  // The limit is applied after the dialog, so this call still needs its scripted pick.
  auto ninth = begin(folder / "f8");
  EXPECT_EQ(ninth.value, "Too many file exports are already running.");
  EXPECT_EQ(dialog_lines().size(), dialogs + 1);  // the dialog was shown
  EXPECT_EQ(temporaries(folder), 8u);             // its temporary file went with it
  EXPECT_EQ(state->exports()->size(), 8u);
  // The handle at index 1 was begun by "main", the label used when none is given.
  ASSERT_EQ(append(handles[1], "0", "one").value, nullptr);
  EXPECT_EQ(finish(handles[1]).value, (folder / "f1").string());
  EXPECT_EQ(contents(folder / "f1"), "one");
  // The finished export freed a place, so the begin that was refused before now succeeds.
  EXPECT_TRUE(begin(folder / "f8").ok);  // room again
}

TEST_F(SaveAndExport, AReloadWhileTheDialogIsOpenMakesTheBeginGiveUp) {
  // The scripted dialog answers; before its answer arrives the page reloads.
  SavePicker reload_meanwhile = [this](std::string suggested) -> base::Awaitable<SavePick> {
    auto ask = pick_save_path(*app, std::move(suggested));
    auto answer = co_await std::move(ask);
    // Runs after the dialog has answered but before begin gets that answer, the moment at which a
    // begin that did not check again would register an export for a page that is gone.
    window_released(*app, "main");
    co_return answer;
  };
  script_pick(folder / "raced.bin");
  // The command function is called directly, not through invoke, so that this picker can take the
  // place of the usual one.
  auto work = begin_export_command(state->exports(), "main", reload_meanwhile, "raced.bin");
  auto result = std::make_shared<std::optional<ExportCommandResult>>();
  // The lambda captures nothing and takes what it needs as parameters. Those are kept in the
  // coroutine's frame, while captures would be gone with the temporary lambda once the coroutine
  // suspends.
  base::spawn_detached([](base::Awaitable<ExportCommandResult> w, std::shared_ptr<platform::headless::HeadlessApp> a,
                          std::shared_ptr<std::optional<ExportCommandResult>> r) -> base::Awaitable<void> {
    auto value = co_await std::move(w);
    a->run_on_main_thread([r, value = std::move(value)]() mutable { *r = std::move(value); });
  }(std::move(work), app, result));
  ASSERT_TRUE(app->drain_until([&] { return result->has_value(); }, kAnswerLimit));
  // One level is the slot being filled, the next is the command having succeeded; what remains is
  // its value.
  ASSERT_TRUE(*result && **result);
  // The page gets null, the same answer as for a dismissed dialog, and no error.
  EXPECT_EQ(***result, nullptr);
  EXPECT_EQ(temporaries(folder), 0u);  // created after the dialog, then dropped
  EXPECT_EQ(state->exports()->size(), 0u);
}

TEST_F(SaveAndExport, ReleasingAWindowEndsItsExportsOnly) {
  std::string main1 = begin(folder / "m1").value;
  std::string main2 = begin(folder / "m2").value;
  std::string other = begin(folder / "l1", "launcher").value;
  ASSERT_EQ(append(main1, "0", "partial").value, nullptr);
  window_released(*app, "main");  // the page reloads
  // The files may still be there when window_released returns, so the test waits until at most one
  // temporary file is left: the launcher's.
  EXPECT_TRUE(testsupport::wait_for_folder(folder, [&] { return temporaries(folder) <= 1; }));
  EXPECT_EQ(temporaries(folder), 1u);
  // 7 is the length of "partial" and so the right offset; the refusal comes from the release.
  EXPECT_EQ(append(main1, "7", "more").value, "The file export is no longer active.");
  EXPECT_EQ(finish(main2).value, "The file export is no longer active.");
  // The other window's export goes on and can be committed even though no chunk was sent.
  EXPECT_EQ(finish(other, "launcher").value, (folder / "l1").string());
  EXPECT_EQ(names(folder), std::vector<std::string>{"l1"});
  // The reloaded page begins anew.
  EXPECT_TRUE(begin(folder / "m3").ok);
}

}  // namespace
}  // namespace zorvi::files
