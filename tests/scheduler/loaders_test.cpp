/*
 * Checks what the settings and task loaders make of files that are missing, odd or broken. Each
 * test writes into a folder of its own, loads from there and compares both the loaded state and
 * what is left on disk. The two loaders treat bad input differently: settings fall back to false
 * and leave the file alone, while the task store starts empty and moves the file aside.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/file_util.h"
#include "scheduler/task_store.h"
#include "scheduler/tasks_settings.h"

namespace zorvi::scheduler {
namespace {

class Loaders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs out of each other's folders.
    dir = std::filesystem::path(::testing::TempDir()) /
          ("scheduler-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::filesystem::path dir;
};

TEST_F(Loaders, TasksSettingsReadLaunchAtLoginStrictly) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    bool launch_at_login;
  };
  // An array is read by position, so [true] counts. A repeated key, trailing text, a string for
  // the boolean or a byte order mark spoils the whole file, which gives false.
  const Case cases[] = {
      {std::nullopt, false},
      {R"({"launchAtLogin": true})", true},
      {"{\n  \"launchAtLogin\": true\n}\n\n", true},
      {R"({"launchAtLogin": true, "other": [1, 2]})", true},
      {"[true]", true},
      {R"({"launchAtLogin": false})", false},
      {R"({"launchAtLogin": true, "launchAtLogin": true})", false},
      {R"({"launchAtLogin": true} x)", false},
      {R"({"launchAtLogin": "true"})", false},
      {R"({})", false},
      {"\xEF\xBB\xBF{\"launchAtLogin\": true}", false},
      {"", false},
  };
  auto path = dir / "scheduled-tasks-settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    std::filesystem::remove(path);
    if (c.file) write(path, *c.file);
    auto store = load_tasks_settings(path);
    EXPECT_EQ(store->get().launch_at_login, c.launch_at_login);
    EXPECT_EQ(store->path(), path);
    if (c.file) {
      EXPECT_EQ(base::read_file(path).value(), *c.file);  // never repaired
    }
  }
}

TEST_F(Loaders, TaskStoreStartsEmptyOrMovesAnUnreadableFileAside) {
  auto path = dir / "scheduled-tasks.json";
  EXPECT_TRUE(load_task_store(path)->snapshot().empty());

  write(path, R"([{"id": "a"}, {"id": "b"}])");
  auto store = load_task_store(path);
  ASSERT_EQ(store->snapshot().size(), 2u);
  EXPECT_EQ(store->snapshot()[1].value["id"], "b");
  EXPECT_TRUE(std::filesystem::exists(path));

  write(path, "not json");
  EXPECT_TRUE(load_task_store(path)->snapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(base::read_file(dir / "scheduled-tasks.json.corrupt").value(), "not json");
}

}  // namespace
}  // namespace zorvi::scheduler
