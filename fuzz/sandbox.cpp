/*
 * Gives each fuzzing process one folder of its own, made on the first call to sandbox(), with
 * LOCALAPPDATA, XDG_CONFIG_HOME and HOME pointed into it, and removed at normal exit.
 * tree_snapshot turns a folder tree into sorted text lines that can be compared before and after a
 * run, and finding prints a marked message and aborts.
 */
#include "sandbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace vm::fuzz {

namespace fs = std::filesystem;

namespace {

fs::path make_sandbox() {
  std::error_code ec;
  const fs::path base =
      fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern =
      (base / ("velmora-fuzz-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  // finding aborts, so the root is never built from an unfilled pattern.
  if (::mkdtemp(pattern.data()) == nullptr)
    finding("cannot create the fuzzing sandbox in " + base.string());
  const fs::path root(pattern);
  for (const char* sub : {"local", "config", "home"}) fs::create_directories(root / sub);
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  return root;
}

struct Sandbox {
  fs::path root = make_sandbox();
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

const fs::path& sandbox() {
  // Made on the first call and destroyed at normal exit; an abort skips the removal.
  static Sandbox box;
  return box.root;
}

std::string tree_snapshot(const fs::path& root, const fs::path& skip) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    // The skipped path is neither listed nor entered.
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path rel = it->path().lexically_relative(root);
    // symlink_status lists a link as a link instead of following it.
    const auto status = it->symlink_status(ec);
    if (fs::is_symlink(status)) {
      lines.push_back("link " + rel.string());
    } else if (fs::is_directory(status)) {
      lines.push_back("dir  " + rel.string());
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      lines.push_back("file " + rel.string() + " " + std::to_string(bytes.str().size()) + " " +
                      std::to_string(std::hash<std::string>{}(bytes.str())));
    } else {
      lines.push_back("othr " + rel.string());
    }
  }
  // A walk error ends the loop and becomes the last line instead of throwing.
  if (ec) lines.push_back("error " + ec.message());
  // Sorting makes the text independent of directory iteration order.
  std::ranges::sort(lines);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

void finding(const std::string& message) {
  std::fprintf(stderr, "\n==FINDING== %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vm::fuzz
