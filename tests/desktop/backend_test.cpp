// The desktop backend behind the platform interfaces, running in this process on a virtual
// desktop: real GTK windows, real WebKitGTK pages from the embedded front end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "backend_fixture.h"
#include "platform/command.h"

namespace zorvi::desktop_testing {
namespace {

using platform::OrderedJson;
using platform::WindowSpec;

// The title is built before label is moved from; the other way round it would lose the label.
// Tests find the X window by this title, for example "zorvi test placed".
WindowSpec window_spec(std::string label, bool visible = false) {
  WindowSpec s;
  s.title = "zorvi test " + label;
  s.label = std::move(label);
  s.width = 400;
  s.height = 300;
  s.visible = visible;
  return s;
}

// Matchers see reports of any shape; one that is no object simply lacks the key. A key whose value
// is null still counts as present.
bool has(const OrderedJson& j, const char* key) { return j.is_object() && j.contains(key); }

// Header names are case-insensitive, so they are lowered before they are compared. The cast to
// unsigned char is needed because tolower is undefined for negative values, which a plain char
// above 127 can have.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One backend serves the whole test program, and some windows stay open after their test. Window
// labels must therefore differ between tests, and the records contain what earlier tests caused.
class BackendTest : public ::testing::Test {
 protected:
  Backend& backend = Backend::get();
};

TEST_F(BackendTest, ChannelCarriesJsonRawBytesAndHeadersBothWays) {
  ASSERT_TRUE(backend.open(window_spec("channel")));
  // All 256 byte values are sent because bytes from 128 up are not valid UTF-8 in this sequence,
  // so treating the body as text anywhere on the way would damage it. The empty body is a case of
  // its own: it must come back as zero bytes, not as a failure.
  backend.run("channel", R"JS(
    const all = new Uint8Array(256);
    for (let i = 0; i < 256; i++) all[i] = i;
    const back = new Uint8Array(await zorvi.invoke('echo', all));
    const empty = new Uint8Array(await zorvi.invoke('echo', new Uint8Array(0)));
    const headers = await zorvi.invoke('headers', new Uint8Array([7]), { headers: { 'X-Zorvi-Cache-Offset': '42' } });
    const json = await zorvi.invoke('echo', { text: 'grüße \u2028 "quoted"', list: [1, 2.5, null, true] });
    __report({ raw: Array.from(back), empty: empty.byteLength, headers, json });
  )JS");
  // Accepting "uncaught" as well ends the wait as soon as the script fails, and the check below
  // then prints the reason instead of a bare timeout.
  auto r = backend.report("channel", [](const OrderedJson& j) { return has(j, "raw") || has(j, "uncaught"); });
  ASSERT_TRUE(r);
  ASSERT_FALSE(has(*r, "uncaught")) << *r;
  OrderedJson all = OrderedJson::array();
  for (int i = 0; i < 256; ++i) all.push_back(i);
  EXPECT_EQ((*r)["raw"], all);
  EXPECT_EQ((*r)["empty"], 0);
  EXPECT_EQ((*r)["json"], (OrderedJson{{"text", "grüße \u2028 \"quoted\""}, {"list", {1, 2.5, nullptr, true}}}));
  std::map<std::string, std::string> headers;
  // The map's operator[] gives an empty string for a header that is absent, so a missing header
  // fails its comparison below rather than crashing.
  for (const auto& [k, v] : (*r)["headers"].items()) headers[lower(k)] = v.get<std::string>();
  EXPECT_EQ(headers["x-zorvi-cache-offset"], "42");
  // The script sets no content type, so this one has to be added for the raw body on the way.
  EXPECT_EQ(headers["content-type"], "application/octet-stream");
  // The key proves the transport; no command gets to see it.
  EXPECT_FALSE(headers.contains("zorvi-invoke-key"));
  EXPECT_FALSE(headers.contains("zorvi-body-length"));
}

// A body of several MiB goes through whole both ways, and calls sent after it while it is read
// are answered too.
TEST_F(BackendTest, LargeRawBodiesGoThroughWhole) {
  ASSERT_TRUE(backend.open(window_spec("large")));
  // Byte i is (i * 31 + 7) & 255, which gives 7, 38, 69 and so on, and repeats only every 256
  // bytes, so most lost, doubled or shifted pieces show up. The first call is deliberately not
  // awaited before the second starts; that is what puts the small call behind a body still in
  // transfer.
  backend.run("large", R"JS(
    const size = 8 * 1024 * 1024;
    const data = new Uint8Array(size);
    for (let i = 0; i < size; i++) data[i] = (i * 31 + 7) & 255;
    const big = zorvi.invoke('echo', data);
    const small = zorvi.invoke('echo', { after: true });
    const back = new Uint8Array(await big);
    let same = back.byteLength === size;
    for (let i = 0; same && i < size; i++) same = back[i] === data[i];
    __report({ size: back.byteLength, same, small: await small });
  )JS");
  auto r = backend.report("large", [](const OrderedJson& j) { return has(j, "size") || has(j, "uncaught"); });
  ASSERT_TRUE(r);
  ASSERT_FALSE(has(*r, "uncaught")) << *r;
  EXPECT_EQ((*r)["size"], 8 * 1024 * 1024);
  // The page compares the bytes itself and reports only the outcome, which keeps the 8 MiB out of
  // the report.
  EXPECT_EQ((*r)["same"], true);
  EXPECT_EQ((*r)["small"], (OrderedJson{{"after", true}}));
}

TEST_F(BackendTest, RepliesComeFromAnyThreadAndFailuresAreMessages) {
  ASSERT_TRUE(backend.open(window_spec("replies")));
  // Each call has its own try block, so a rejection becomes data under the command's name and the
  // loop goes on to the next one.
  backend.run("replies", R"JS(
    const out = {};
    for (const name of ['later', 'drop', 'fail', 'nope']) {
      try { out[name] = { ok: await zorvi.invoke(name) }; } catch (e) { out[name] = { error: e }; }
    }
    __report({ out });
  )JS");
  auto r = backend.report("replies", [](const OrderedJson& j) { return has(j, "out") || has(j, "uncaught"); });
  ASSERT_TRUE(r);
  const OrderedJson& out = (*r)["out"];
  EXPECT_EQ(out["later"], (OrderedJson{{"ok", "later"}}));
  // A command that lets go of its reply handle without answering must still settle the page's
  // promise, or the script would wait forever. The text comes from ReplyHandle itself, so this
  // check follows any change to it.
  EXPECT_EQ(out["drop"], (OrderedJson{{"error", std::string(platform::ReplyHandle::kDroppedReply)}}));
  EXPECT_EQ(out["fail"], (OrderedJson{{"error", "it failed"}}));
  EXPECT_EQ(out["nope"], (OrderedJson{{"error", "Command nope not found"}}));
}

TEST_F(BackendTest, MessagesWithoutTheInvocationKeyGetNoReply) {
  ASSERT_TRUE(backend.open(window_spec("keyless")));
  // Earlier tests also call echo, so only the difference from this count means anything.
  // recorded() returns a copy, and the zero that operator[] adds for an unseen name lands in that
  // copy.
  int before = backend.recorded().calls["echo"];
  // The script calls fetch directly because zorvi.invoke would take care of the key. It tries no
  // key and then a wrong one. Any HTTP status, even an error, would be noted as "answered", so
  // what is expected is that fetch itself rejects.
  backend.run("keyless", R"JS(
    const outcomes = [];
    for (const key of [null, 'not-the-key']) {
      const headers = { 'Content-Type': 'application/json' };
      if (key) headers['Zorvi-Invoke-Key'] = key;
      try {
        const r = await fetch('zorvi-ipc://localhost/echo', { method: 'POST', headers, body: '{"a":1}' });
        outcomes.push('answered ' + r.status);
      } catch (e) { outcomes.push('no reply'); }
    }
    __report({ outcomes });
  )JS");
  auto r = backend.report("keyless", [](const OrderedJson& j) { return has(j, "outcomes") || has(j, "uncaught"); });
  ASSERT_TRUE(r);
  // Two plain strings in braces make a JSON array, not an object with one key.
  EXPECT_EQ((*r)["outcomes"], (OrderedJson{"no reply", "no reply"}));
  EXPECT_EQ(backend.recorded().calls["echo"], before) << "a message without the key reached the dispatcher";
}

TEST_F(BackendTest, CallsNameTheirWindowAndPage) {
  ASSERT_TRUE(backend.open(window_spec("caller")));
  backend.run("caller", "__report({ caller: await zorvi.invoke('caller') });");
  auto r = backend.report("caller", [](const OrderedJson& j) { return has(j, "caller"); });
  ASSERT_TRUE(r);
  // The script passes no arguments, so the label and the URL have to come from the invocation
  // itself.
  EXPECT_EQ((*r)["caller"], (OrderedJson{{"window", "caller"}, {"url", "zorvi-app://localhost/index.html"}}));
}

TEST_F(BackendTest, EventsReachTheListenersOfTheirTargetOnly) {
  // Labels the capability tables grant the event service to.
  ASSERT_TRUE(backend.open(window_spec("reminder-a")));
  ASSERT_TRUE(backend.open(window_spec("reminder-b")));
  // The page reports "listening" only after the awaited listen has finished. Both reports are
  // waited for before anything is emitted, because a ping sent earlier could be missed.
  const char* listen = R"JS(
    await zorvi.listen('ping', (e) => __report({ got: e.payload, event: e.event }));
    __report({ listening: true });
  )JS";
  backend.run("reminder-a", listen);
  backend.run("reminder-b", listen);
  ASSERT_TRUE(backend.report("reminder-a", [](const OrderedJson& j) { return has(j, "listening"); }));
  ASSERT_TRUE(backend.report("reminder-b", [](const OrderedJson& j) { return has(j, "listening"); }));

  std::promise<OrderedJson> from_page;
  auto id = backend.app().listen("from-page", [&from_page](const OrderedJson& payload) { from_page.set_value(payload); });
  // The targeted ping goes out before the broadcast. This order matters for the last check on
  // reminder-a: once the broadcast has arrived there, a misdirected "to-b" would have arrived too,
  // so that check can use a timeout of zero.
  backend.app().emit(platform::EventTarget::to("reminder-b"), "ping", "to-b");
  backend.app().emit(platform::EventTarget::all(), "ping", OrderedJson{{"n", 2}});
  backend.run("reminder-a", "await zorvi.emit('from-page', { x: 1 });");

  // Builds a matcher for one payload. has() must be tested first, because the const operator[] may
  // not be used with a key that is absent.
  auto got = [](const OrderedJson& value) { return [value](const OrderedJson& j) { return has(j, "got") && j["got"] == value; }; };
  EXPECT_TRUE(backend.report("reminder-b", got("to-b")));
  EXPECT_TRUE(backend.report("reminder-b", got(OrderedJson{{"n", 2}})));
  auto a_all = backend.report("reminder-a", got(OrderedJson{{"n", 2}}));
  ASSERT_TRUE(a_all);
  EXPECT_EQ((*a_all)["event"], "ping");
  // Deliveries keep their order, so anything sent to reminder-a before would have arrived by now.
  EXPECT_FALSE(backend.report("reminder-a", got("to-b"), std::chrono::milliseconds(0)));

  auto fut = from_page.get_future();
  ASSERT_EQ(fut.wait_for(kSoon), std::future_status::ready);
  EXPECT_EQ(fut.get(), (OrderedJson{{"x", 1}}));
  backend.app().unlisten(id);
}

TEST_F(BackendTest, WindowSettingsReachTheXServer) {
  auto& session = backend.session();
  // Waits until exactly one X window carries the title and returns its id, or an empty string if
  // none appeared in time.
  auto x_window = [&](const WindowSpec& s) {
    std::vector<std::string> ids;
    session.eventually([&] {
      ids = session.windows_named(s.title);
      return ids.size() == 1;
    });
    return ids.empty() ? std::string() : ids.front();
  };
  // xprop asks the X server from a separate process, so this shows what really arrived there and
  // not what the toolkit has remembered.
  auto prop = [&](const std::string& id, const char* name) { return session.run({"xprop", "-id", id, name}).out; };

  WindowSpec placed = window_spec("placed", true);
  placed.width = 500;
  placed.height = 300;
  placed.x = 120;
  placed.y = 80;
  placed.min_width = 400;
  placed.min_height = 250;
  auto w = backend.open(placed);
  ASSERT_TRUE(w);
  std::string id = x_window(placed);
  ASSERT_FALSE(id.empty());
  auto g = session.geometry(id);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->mapped);
  EXPECT_EQ(g->width, 500);
  EXPECT_EQ(g->height, 300);
  EXPECT_EQ(g->x, 120);
  EXPECT_EQ(g->y, 80);
  EXPECT_NE(prop(id, "WM_NORMAL_HINTS").find("minimum size: 400 by 250"), std::string::npos);
  // inner_size is in physical pixels. The screen's scale factor is 1, so the 500 by 300 asked for
  // in the spec comes back as the same numbers.
  EXPECT_EQ(w->inner_size(), (platform::PhysicalSize{500, 300}));
  EXPECT_EQ(w->is_visible(), true);

  ASSERT_TRUE(w->set_size({640, 360}));
  ASSERT_TRUE(w->set_position({300, 200}));
  ASSERT_TRUE(w->set_min_size(platform::LogicalSize{320, 200}));
  // Size and position reach the X server some time after the calls return, so all four values are
  // polled until they hold together.
  EXPECT_TRUE(session.eventually([&] {
    auto now = session.geometry(id);
    return now && now->width == 640 && now->height == 360 && now->x == 300 && now->y == 200;
  }));
  EXPECT_NE(prop(id, "WM_NORMAL_HINTS").find("minimum size: 320 by 200"), std::string::npos);
  ASSERT_TRUE(w->hide());
  // The window's own answer has to change at once, while the server's view is polled.
  EXPECT_EQ(w->is_visible(), false);
  EXPECT_TRUE(session.eventually([&] { return !session.geometry(id)->mapped; }));
  ASSERT_TRUE(w->show());
  EXPECT_TRUE(session.eventually([&] { return session.geometry(id)->mapped; }));

  WindowSpec bare = window_spec("bare", true);
  bare.decorations = false;
  bare.always_on_top = true;
  bare.skip_taskbar = true;
  bare.transparent = true;
  auto b = backend.open(bare);
  ASSERT_TRUE(b);
  std::string bare_id = x_window(bare);
  ASSERT_FALSE(bare_id.empty());
  // Decorations off: the Motif hints name no decorations.
  EXPECT_NE(prop(bare_id, "_MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"), std::string::npos) << prop(bare_id, "_MOTIF_WM_HINTS");
  std::string state = prop(bare_id, "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  // Transparency: a visual with an alpha channel.
  EXPECT_EQ(session.geometry(bare_id)->depth, 32);
  EXPECT_EQ(b->is_always_on_top(), true);

  WindowSpec hidden = window_spec("hidden", false);
  auto h = backend.open(hidden);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->is_visible(), false);
  // A window that was never shown may be missing from the X server or be there unmapped; both are
  // fine. The empty check comes first so that element 0 is read only when there is one.
  EXPECT_TRUE(session.windows_named(hidden.title).empty() || !session.geometry(session.windows_named(hidden.title)[0])->mapped);
  for (auto* win : {w.get(), b.get(), h.get()}) ASSERT_TRUE(win->destroy());
}

TEST_F(BackendTest, CloseRequestsCanBeKeptFromClosingAndDestroyingIsReported) {
  auto w = backend.open(window_spec("closer", true));
  ASSERT_TRUE(w);
  // The test thread changes this flag while the window's handler reads it on the GTK thread, hence
  // the atomic. The handler holds a reference to it, so the window has to be gone before the test
  // ends.
  std::atomic<bool> keep{true};
  w->on_window_event([&keep](platform::Window&, const platform::WindowEvent& e) {
    if (e.kind == platform::WindowEventKind::CloseRequested && keep) e.prevent_close();
  });
  // close() is only a request: it reports success even when a handler prevents the closing, and
  // the window stays both registered and visible.
  ASSERT_TRUE(w->close());
  EXPECT_TRUE(backend.app().get_window("closer"));
  EXPECT_EQ(w->is_visible(), true);

  keep = false;
  ASSERT_TRUE(w->close());
  // Records hold the events of all windows, so the label is compared along with the kind.
  EXPECT_TRUE(backend.eventually([](const Backend::Recorded& r) {
    return std::any_of(r.window_events.begin(), r.window_events.end(), [](const auto& e) {
      return e.first == "closer" && e.second.kind == platform::WindowEventKind::Destroyed;
    });
  }));
  // The lookup waits for the Destroyed event. The shared pointer still keeps the Window object
  // alive here, though the native window behind it is gone.
  EXPECT_FALSE(backend.app().get_window("closer"));
  EXPECT_FALSE(w->show());  // a closed window refuses work instead of touching freed state
}

TEST_F(BackendTest, LosingTheFocusIsReported) {
  auto& session = backend.session();
  WindowSpec s = window_spec("focus", true);
  auto w = backend.open(s);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->set_focus());
  // Searches the whole recorded history, so it tells whether such an event ever came, not what the
  // state is now. The is_focused() polls next to it cover the present state.
  auto focused = [&](bool gained) {
    return backend.eventually([gained](const Backend::Recorded& r) {
      return std::any_of(r.window_events.begin(), r.window_events.end(), [gained](const auto& e) {
        return e.first == "focus" && e.second.kind == platform::WindowEventKind::Focused && e.second.focused == gained;
      });
    });
  };
  EXPECT_TRUE(focused(true));
  EXPECT_TRUE(session.eventually([&] { return w->is_focused() == true; }));

  // xlogo is a separate X client, so the focus leaves the application altogether and does not just
  // move between its own windows.
  Child other({"xlogo", "-geometry", "100x100+700+500", "-title", "focus-thief"}, session.env(),
              session.root() / "xlogo.log");
  std::vector<std::string> ids;
  // The window must exist before xdotool can focus it, and its id is needed for that call.
  ASSERT_TRUE(session.eventually([&] {
    ids = session.windows_named("focus-thief");
    return ids.size() == 1;
  }));
  ASSERT_EQ(session.run({"xdotool", "windowfocus", "--sync", ids[0]}).code, 0);
  EXPECT_TRUE(focused(false));
  EXPECT_TRUE(session.eventually([&] { return w->is_focused() == false; }));
  ASSERT_TRUE(w->destroy());
}

TEST_F(BackendTest, MonitorsDescribeTheScreen) {
  auto w = backend.open(window_spec("monitor", true));
  ASSERT_TRUE(w);
  auto primary = w->primary_monitor();
  ASSERT_TRUE(primary);
  // The first check says the query worked, this one that there is a primary monitor; a desktop may
  // have none.
  ASSERT_TRUE(*primary);
  EXPECT_EQ((*primary)->size, (platform::PhysicalSize{1920, 1080}));
  EXPECT_EQ((*primary)->position, (platform::PhysicalPosition{0, 0}));
  // No panels on this desktop: the work area is the whole screen.
  EXPECT_EQ((*primary)->work_area_size, (platform::PhysicalSize{1920, 1080}));
  EXPECT_EQ((*primary)->scale_factor, 1.0);
  auto current = w->current_monitor();
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->size, (*primary)->size);
  auto all = w->available_monitors();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  EXPECT_EQ(w->scale_factor(), 1.0);
  ASSERT_TRUE(w->destroy());
}

TEST_F(BackendTest, WorkPostedToTheMainThreadRunsThereInOrder) {
  auto& app = backend.app();
  EXPECT_FALSE(app.is_main_thread());
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  std::promise<void> done;
  // The test thread posts 200 jobs. Each takes its own copy of i, since the loop moves on before
  // the job runs. order needs no lock: the jobs append to it on the main thread, and the test
  // reads it only after the promise is set. Job 199 sets the promise, so if it overtook others the
  // list would come out short and fail the comparison.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(app.run_on_main_thread([&, i] {
      if (!backend.app().is_main_thread()) all_on_main = false;
      order.push_back(i);
      if (i == 199) done.set_value();
    }));
  ASSERT_EQ(done.get_future().wait_for(kSoon), std::future_status::ready);
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(all_on_main);
}

TEST_F(BackendTest, NewWindowRequestsGoToTheHandlerAndOpenNothing) {
  ASSERT_TRUE(backend.open(window_spec("opener", true)));
  // Windows of earlier tests may still be open, so the count is compared with this one and not
  // with a fixed number.
  std::size_t windows_before = backend.app().windows().size();
  // There are two ways to ask for a new window: window.open from script, and a click on a link
  // with target _blank. The link uses ftp, which shows that the handler also receives schemes
  // other than https.
  backend.run("opener", R"JS(
    window.open('https://example.com/from-script');
    const a = document.createElement('a');
    a.href = 'ftp://files.example/x';
    a.target = '_blank';
    document.body.appendChild(a);
    a.click();
    __report({ asked: true });
  )JS");
  ASSERT_TRUE(backend.report("opener", [](const OrderedJson& j) { return has(j, "asked"); }));
  // "asked" only means the script has finished. The handler's records may follow later, so they
  // are polled separately.
  EXPECT_TRUE(backend.eventually([](const Backend::Recorded& r) {
    auto seen = [&](const char* url) { return std::find(r.new_windows.begin(), r.new_windows.end(), url) != r.new_windows.end(); };
    return seen("https://example.com/from-script") && seen("ftp://files.example/x");
  })) << backend.recorded().new_windows.size();
  EXPECT_EQ(backend.app().windows().size(), windows_before);
  ASSERT_TRUE(backend.app().get_window("opener")->destroy());
}

TEST_F(BackendTest, PermissionRequestsAskTheWebviewsHandler) {
  // The answer is stored in the shared backend and stays in force after this test, so a test that
  // depends on it sets its own.
  backend.answer_permissions(platform::PermissionDecision::Deny);
  ASSERT_TRUE(backend.open(window_spec("asker", true)));
  // The geolocation callbacks are wrapped in a promise so that the script can await them. Only
  // PERMISSION_DENIED counts as denied; another error, such as no position being available, is
  // reported with its code and fails the check.
  backend.run("asker", R"JS(
    const notification = await Notification.requestPermission();
    const geo = await new Promise((done) => navigator.geolocation.getCurrentPosition(
        () => done('granted'), (e) => done(e.code === e.PERMISSION_DENIED ? 'denied' : 'error ' + e.code)));
    __report({ notification, geo });
  )JS");
  auto r = backend.report("asker", [](const OrderedJson& j) { return has(j, "notification") || has(j, "uncaught"); });
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["notification"], "denied");
  EXPECT_EQ((*r)["geo"], "denied");
  // The iterators that find returns point into this copy, so it has to be kept in a variable;
  // searching a temporary would leave them dangling.
  auto asked = backend.recorded().permissions;
  auto find = [&](const char* kind) {
    return std::find_if(asked.begin(), asked.end(), [&](const platform::PermissionRequest& p) { return p.kind == kind; });
  };
  ASSERT_NE(find("notifications"), asked.end());
  // The origin is the scheme and host without the page's path. Reading it is valid only because
  // the check above ruled out end().
  EXPECT_EQ(find("notifications")->origin, "zorvi-app://localhost");
  EXPECT_NE(find("geolocation"), asked.end());
  ASSERT_TRUE(backend.app().get_window("asker")->destroy());
}

// WebKitGTK 4.1 does not name the frame a microphone request comes from, so a request made while
// the page holds a frame of another origin says so: that frame may be the one asking.
TEST_F(BackendTest, AMicrophoneRequestSaysWhenThePageHoldsAFrameOfAnotherOrigin) {
  ::setenv("ZORVI_TEST_MOCK_CAPTURE", "1", 1);
  backend.answer_permissions(platform::PermissionDecision::Deny);
  // Shown: the engine holds a capture request back while its page is hidden.
  ASSERT_TRUE(backend.open(window_spec("mic", true)));
  ::unsetenv("ZORVI_TEST_MOCK_CAPTURE");
  // Keeps the order in which the requests came in, so the page's own request is the first element
  // and the frame's the second.
  auto microphone_asks = [&] {
    std::vector<platform::PermissionRequest> out;
    for (const auto& p : backend.recorded().permissions)
      if (p.kind == "microphone") out.push_back(p);
    return out;
  };
  // The rejection is turned into its error name. NotAllowedError means the request was refused,
  // while a missing device would give a different name.
  backend.run("mic", R"JS(
    const own = await navigator.mediaDevices.getUserMedia({ audio: true }).then(() => 'granted', (e) => e.name);
    __report({ own });
  )JS");
  auto own = backend.report("mic", [](const OrderedJson& j) { return has(j, "own") || has(j, "uncaught"); });
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["own"], "NotAllowedError") << own->dump();
  auto first = microphone_asks();
  // The records span the whole program, so the exact count holds only as long as no other test
  // asks for the microphone.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].origin, "zorvi-app://localhost");
  EXPECT_FALSE(first[0].other_origin_frames);

  // A sandboxed frame has an origin of its own; it asks for the microphone itself.
  backend.run("mic", R"JS(
    window.addEventListener('message', (e) => { if (e.data && e.data.frame) __report({ frame: e.data.frame }); });
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts');
    f.setAttribute('allow', 'microphone *');
    f.srcdoc = `<script>
      navigator.mediaDevices.getUserMedia({ audio: true }).then(() => 'granted', (e) => e.name)
        .then((frame) => parent.postMessage({ frame }, '*'));
    </` + `script>`;
    document.body.appendChild(f);
  )JS");
  // The report about the page's own request has no "frame" key, so this can't pick it up by
  // mistake.
  auto framed = backend.report("mic", [](const OrderedJson& j) { return has(j, "frame") || has(j, "uncaught"); });
  ASSERT_TRUE(framed);
  EXPECT_EQ((*framed)["frame"], "NotAllowedError") << framed->dump();
  auto asks = microphone_asks();
  // The size is asserted before element 1 is read. Only the frame's request may have been added
  // since the first count.
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_TRUE(asks[1].other_origin_frames);

  ASSERT_TRUE(backend.app().get_window("mic")->destroy());
}

TEST_F(BackendTest, PagesAndFilesComeFromTheAssetTable) {
  ASSERT_TRUE(backend.open(window_spec("assets")));
  // The paths cover three files of different types and one route with a query string. Looking for
  // the title in the body tells the main page apart from any other answer.
  backend.run("assets", R"JS(
    const out = { charset: document.characterSet };
    for (const path of ['/robots.txt', '/logo.svg', '/meeting-prompt?x=1', '/assets/zorvi.js']) {
      const r = await fetch(path);
      const text = await r.text();
      out[path] = { status: r.status, type: r.headers.get('Content-Type'), page: text.includes('<title>Zorvi</title>') };
    }
    __report({ out });
  )JS");
  auto r = backend.report("assets", [](const OrderedJson& j) { return has(j, "out") || has(j, "uncaught"); });
  ASSERT_TRUE(r);
  const OrderedJson& out = (*r)["out"];
  EXPECT_EQ(out["charset"], "UTF-8");
  EXPECT_EQ(out["/robots.txt"]["type"], "text/plain");
  EXPECT_EQ(out["/logo.svg"]["type"], "image/svg+xml");
  EXPECT_EQ(out["/assets/zorvi.js"]["type"], "text/javascript");
  // A route without a file of its own gets the main page.
  EXPECT_EQ(out["/meeting-prompt?x=1"]["type"], "text/html; charset=utf-8");
  EXPECT_EQ(out["/meeting-prompt?x=1"]["page"], true);
  // The fallback must be a plain success, not an error status with the main page as its body.
  EXPECT_EQ(out["/meeting-prompt?x=1"]["status"], 200);
}

}  // namespace
}  // namespace zorvi::desktop_testing
