// Removing large trees: folders of many files are emptied by several threads at once, and still
// nothing a link points at is touched.
#include "install/fs_ops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vm::install::real_fs_ops;

class TreeRemovalTest : public ::testing::Test {
 protected:
  // A product tree with a large folder (links among its files, to a file and to a folder outside
  // and to nowhere), nested folders of their own many files, and an empty folder.
  fs::path make_tree(const std::string& name) {
    const fs::path root = tmp / name;
    for (int i = 0; i < 300; ++i) {
      vm::test::write_file(root / "textures" / ("t" + std::to_string(i) + ".dds"),
                           std::string(static_cast<std::size_t>(i) * 97, 'x'));
    }
    fs::create_symlink(outside / "notes.txt", root / "textures" / "link-to-file.dds");
    fs::create_directory_symlink(outside / "keep", root / "textures" / "link-to-folder");
    fs::create_symlink(tmp / "nowhere", root / "textures" / "dangling");
    for (int d = 0; d < 5; ++d) {
      for (int i = 0; i < 40; ++i) {
        vm::test::write_file(
            root / "models" / ("m" + std::to_string(d)) / "lod" / ("f" + std::to_string(i)), "m");
      }
    }
    fs::create_directory_symlink(outside, root / "models" / "m3" / "outside");
    fs::create_directories(root / "empty");
    return root;
  }

  void expect_outside_untouched() {
    EXPECT_EQ(vm::test::read_file(outside / "notes.txt"), "mine");
    EXPECT_EQ(vm::test::read_file(outside / "keep" / "thesis.txt"), "also mine");
  }

  void SetUp() override {
    vm::test::write_file(outside / "notes.txt", "mine");
    vm::test::write_file(outside / "keep" / "thesis.txt", "also mine");
  }

  vm::test::TempDir tmp;
  fs::path outside = tmp / "documents";
};

TEST_F(TreeRemovalTest, ALargeTreeGoesWholeWithoutFollowingLinks) {
  // By path.
  const fs::path a = make_tree("A");
  ASSERT_TRUE(real_fs_ops().remove_all(a));
  EXPECT_FALSE(fs::exists(fs::symlink_status(a)));
  expect_outside_untouched();
  // Already gone: success.
  EXPECT_TRUE(real_fs_ops().remove_all(a));

  // By name inside an open folder.
  const fs::path b = make_tree("B");
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_TRUE(real_fs_ops().remove_in(dir, "B"));
  ::close(dir);
  EXPECT_FALSE(fs::exists(fs::symlink_status(b)));
  expect_outside_untouched();

  // A link given as the item itself is removed as a link.
  fs::create_directory_symlink(outside, tmp / "C");
  EXPECT_TRUE(real_fs_ops().remove_all(tmp / "C"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "C")));
  expect_outside_untouched();
}

}  // namespace
