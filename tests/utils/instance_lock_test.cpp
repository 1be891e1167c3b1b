// One tray program per configuration directory: the lock is refused while held, free again once
// its holder is gone, and named after the configuration directory in the runtime directory.

#include "utils/instance_lock.h"

#include "support/temp_config.h"
#include "support/temp_dir.h"
#include "utils/setting.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class InstanceLockTest : public TempConfig {};

TEST_F(InstanceLockTest, RefusedWhileHeldAndFreeOnceReleased) {
  const auto file = root / "tolvex.lock";
  {
    auto first = utils::InstanceLock::acquire(file);
    ASSERT_TRUE(first);
    EXPECT_FALSE(utils::InstanceLock::acquire(file));
    auto moved = std::move(*first);
    EXPECT_FALSE(utils::InstanceLock::acquire(file));
  }
  EXPECT_TRUE(utils::InstanceLock::acquire(file));
}

TEST_F(InstanceLockTest, OneLockPerConfigurationDirectory) {
  test_support::TempDir runtime;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const auto first = utils::instance_lock_path();
  const auto again = utils::instance_lock_path();
  ::setenv("XDG_CONFIG_HOME", (root / "other").c_str(), 1);
  const auto other = utils::instance_lock_path();
  ::unsetenv("XDG_RUNTIME_DIR");
  const auto without_runtime = utils::instance_lock_path();
  if (saved) ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);

  EXPECT_EQ(first.parent_path(), runtime.path());
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_EQ(without_runtime, root / "other" / "Tolvex" / "tolvex.lock");
}

}  // namespace
