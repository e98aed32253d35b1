/*
 * Drives the file coroutines to their end on a local io_context and checks the results on disk:
 * permissions, truncation, written content and removal by the guard. The steps share one path, and
 * each block must leave it deleted for the next.
 */
#include "agent/drive-core/src/fs_util/fs_util.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace drive_core {
namespace {

namespace fs = std::filesystem;

// Blocks until the coroutine is done; get() then returns its value or rethrows its exception.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FsUtil, OpensTruncatesWritesAndCleansUp) {
  fs::path path = fs::temp_directory_path() /
                  ("fs-util-" + std::to_string(::getpid()));
  fs::remove(path);
  {
    TempFileGuard guard(path);
    ASSERT_TRUE(run(run_blocking_fs(path)).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "new files stay private to the user";
  }
  EXPECT_FALSE(fs::exists(path));

  std::ofstream(path) << "old content that must go";
  {
    TempFileGuard guard(path);
    auto file = run(run_blocking_fs(path));
    ASSERT_TRUE(file.has_value()) << file.error().message();
    // The lambda needs a name: its coroutine reaches `file` through the closure, which must live
    // until run returns.
    auto task = [&]() -> asio::awaitable<std::expected<void, std::error_code>> {
      auto w = co_await file->write_all(std::string_view("new"));
      if (!w) co_return w;
      co_return co_await file->flush();
    };
    ASSERT_TRUE(run(task()).has_value());
    EXPECT_EQ(contents(path), "new");

    // `moved` is destroyed first and deletes the file; `guard` then holds an empty path and does
    // nothing.
    TempFileGuard moved = std::move(guard);
    EXPECT_TRUE(fs::exists(path)) << "moving a guard keeps the file";
  }
  EXPECT_FALSE(fs::exists(path));

  // The guard has just deleted `path`, so the parent folders do not exist, and opening creates
  // only the file itself.
  auto missing_dir = run(run_blocking_fs(path / "no" / "such"));
  EXPECT_FALSE(missing_dir.has_value());
}

}  // namespace
}  // namespace drive_core
