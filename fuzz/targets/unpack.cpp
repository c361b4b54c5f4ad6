// The zip unpacker on an archive from outside: the input is written to a file and unpacked into a
// target folder that already holds an earlier install. Whatever the archive says, nothing may
// appear or change outside the target, a refused archive leaves the target exactly as it was,
// and no staging folder, set-aside item or placement journal is left behind either way.
#include "install/unpack.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "../sandbox.hpp"
#include "base/data_dir.hpp"

namespace fs = std::filesystem;
using vm::fuzz::finding;
using vm::fuzz::tree_snapshot;

namespace {

constexpr std::string_view kSlug = "fuzz-product";

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) finding("cannot write " + file.string());
}

// An earlier install in the target: a folder an archive may replace, and a file beside it.
void prepare_target(const fs::path& target) {
  std::error_code ec;
  fs::remove_all(target, ec);
  fs::create_directories(target / "Existing" / "inner");
  write_file(target / "Existing" / "inner" / "a.txt", "earlier install");
  write_file(target / "keep.txt", "not part of any archive");
}

std::optional<std::string> working_name_in(const fs::path& target) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(target, ec)) {
    const std::string name = e.path().filename().string();
    // Only the unpacker's own working names: an archive may well hold ".velmora-notes".
    if (name.starts_with(vm::install::kStagingPrefix) ||
        name.starts_with(vm::install::kReplacedPrefix)) {
      return name;
    }
  }
  return std::nullopt;
}

bool journal_left() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(vm::data_dir(), ec)) {
    if (e.path().filename().string().starts_with("placement-")) return true;
  }
  return false;
}

bool has_link(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // <sandbox>/unpack/{input.zip, beside.txt, area/{target, sibling.txt}}: an entry climbing out
  // of the target would land in area/ or above it.
  static const fs::path work = vm::fuzz::sandbox() / "unpack";
  static const fs::path zip = work / "input.zip";
  static const fs::path target = work / "area" / "target";
  static bool ready = [] {
    fs::create_directories(work / "area");
    write_file(work / "beside.txt", "outside");
    write_file(work / "area" / "sibling.txt", "outside too");
    fs::create_directories(vm::data_dir());
    return true;
  }();
  (void)ready;

  write_file(zip, std::string_view(reinterpret_cast<const char*>(data), size));
  prepare_target(target);
  const std::string before_target = tree_snapshot(target);
  const std::string before_data = tree_snapshot(vm::data_dir());
  const std::string before_outside = tree_snapshot(work, target);

  std::atomic<bool> cancel{false};
  auto result = vm::install::unpack_zip_job(zip, target, kSlug, cancel, {});

  {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(target, ec))) finding("the target folder is gone");
    const std::string after_outside = tree_snapshot(work, target);
    if (after_outside != before_outside) {
      finding("something changed outside the target folder:\nbefore:\n" + before_outside +
              "after:\n" + after_outside);
    }
  }
  if (tree_snapshot(vm::data_dir()) != before_data || journal_left()) {
    finding("the data folder changed or a placement journal was left behind");
  }
  if (auto left = working_name_in(target)) {
    finding("a working name was left in the target: " + *left + "\n" + tree_snapshot(target));
  }
  if (has_link(target)) finding("a symbolic link was written into the target");

  if (!result) {
    if (result.error().empty()) finding("a refusal without an error text");
    const std::string after = tree_snapshot(target);
    if (after != before_target) {
      finding("a refused archive changed the target:\nbefore:\n" + before_target + "after:\n" +
              after);
    }
    return 0;
  }
  if (result->placed.empty()) finding("an archive placed nothing but was reported as unpacked");
  for (const auto& name : result->placed) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target / name, ec)))
      finding("a placed item is missing: " + name);
  }
  // What the archive did not name is left as it was.
  const bool replaced_existing =
      std::ranges::find(result->placed, std::string("Existing")) != result->placed.end();
  const bool replaced_keep =
      std::ranges::find(result->placed, std::string("keep.txt")) != result->placed.end();
  std::error_code ec;
  if (!replaced_existing && !fs::is_regular_file(target / "Existing" / "inner" / "a.txt", ec)) {
    finding("an item the archive did not name was removed");
  }
  if (!replaced_keep && !fs::is_regular_file(target / "keep.txt", ec)) {
    finding("a file the archive did not name was removed");
  }
  return 0;
}
