#include "platform/dialogs_async.h"

#include <memory>
#include <utility>

#include "base/oneshot.h"

namespace zorvi::platform {

namespace {

// Opens the dialog through `open` on the main thread; the sender is dropped unanswered when the
// loop cannot take the task, which ends the wait as well.
template <class T, class Open>
base::Awaitable<std::optional<T>> ask(App& app, Open open) {
  auto* dialogs = app.services().dialogs;
  if (!dialogs) co_return std::nullopt;
  auto [sender, receiver] = base::make_oneshot<T>();
  auto shared = std::make_shared<base::OneShotSender<T>>(std::move(sender));
  std::function<void()> task = [dialogs, shared, open = std::move(open)]() mutable {
    open(*dialogs, [shared](T answer) { shared->send(std::move(answer)); });
  };
  if (!app.run_on_main_thread(std::move(task))) co_return std::nullopt;
  auto answer = co_await receiver.async_receive();
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace

// Each operation is made in a statement of its own before it is awaited: g++ 12 destroys a
// capturing lambda made inside the co_await expression twice.
using MaybePath = std::optional<std::filesystem::path>;

base::Awaitable<MaybePath> pick_folder(App& app, std::string title) {
  auto open = [title = std::move(title)](DialogService& dialogs, auto done) { dialogs.pick_folder(title, done); };
  auto op = ask<MaybePath>(app, std::move(open));
  auto answer = co_await std::move(op);
  co_return answer ? std::move(*answer) : std::nullopt;
}

base::Awaitable<MaybePath> pick_save_path(App& app, std::string title, std::string suggested_name) {
  auto open = [title = std::move(title), suggested_name = std::move(suggested_name)](DialogService& dialogs,
                                                                                     auto done) {
    dialogs.pick_save_path(title, suggested_name, done);
  };
  auto op = ask<MaybePath>(app, std::move(open));
  auto answer = co_await std::move(op);
  co_return answer ? std::move(*answer) : std::nullopt;
}

base::Awaitable<bool> confirm(App& app, std::string title, std::string text) {
  auto open = [title = std::move(title), text = std::move(text)](DialogService& dialogs, auto done) {
    dialogs.confirm(title, text, done);
  };
  auto op = ask<bool>(app, std::move(open));
  auto answer = co_await std::move(op);
  co_return answer.value_or(false);
}

base::Awaitable<std::expected<MaybePath, DialogUnanswered>> ask_save_path(App& app, std::string title,
                                                                          std::string suggested_name) {
  auto open = [title = std::move(title), suggested_name = std::move(suggested_name)](DialogService& dialogs,
                                                                                     auto done) {
    dialogs.pick_save_path(title, suggested_name, done);
  };
  auto op = ask<MaybePath>(app, std::move(open));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(DialogUnanswered{});
  co_return std::move(*answer);
}

}  // namespace zorvi::platform
