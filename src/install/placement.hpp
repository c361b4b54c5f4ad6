#pragma once
// Crash-safe placement of a staged package into a target folder.
//
// Before anything in the target changes, a small journal, "placement-<slug>.json" in the data
// folder, names the target, the staging folder, every name to place with the set-aside name of
// the item it replaces, and the installed-products record to write at the end. It is written
// through a temporary sibling, flushed, and its folder flushed too. The placement then creates the
// staging folder, moves each replaced item aside and the new one in, marks the journal "placed"
// (the point of no return), removes the set-aside items and the staging folder, writes the record
// and removes the journal.
//
// A process that ends anywhere in between leaves the journal behind, and `finish_placements`
// (at start-up, and before every install and uninstall) completes its work: when every new item
// is in place, or the journal says "placed", it rolls forward (set-aside items and staging folder
// removed, record written); otherwise it rolls back (each new item removed and its set-aside item
// renamed back, the staging folder removed). Both are safe to repeat, so a second interruption
// is finished the same way.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "base/unique_fd.hpp"
#include "install/fs_ops.hpp"
#include "install/registry.hpp"

namespace vm::install {

inline constexpr std::string_view kPlacementLogTarget = "velmora_manager_lib::install::placement";
inline constexpr std::string_view kPhasePlacing = "placing";
inline constexpr std::string_view kPhasePlaced = "placed";

// One name placed directly in the target folder.
struct PlacementItem {
  std::string name;
  // The name the earlier item of that name is moved to; none when there was no earlier item.
  std::optional<std::string> set_aside;

  static PlacementItem read(const json::Obj& o);
  bool operator==(const PlacementItem&) const = default;
};

struct PlacementJournal {
  std::string slug;
  std::string phase;    // kPhasePlacing or kPhasePlaced
  std::string target;   // the target folder, as UTF-8
  std::string staging;  // the staging folder's name inside the target
  std::vector<PlacementItem> items;
  std::optional<InstalledProduct> record;  // written when the placement completes

  static PlacementJournal read(const json::Obj& o);
  bool operator==(const PlacementJournal&) const = default;
};

void to_json(json::Json& j, const PlacementItem& item);
void to_json(json::Json& j, const PlacementJournal& journal);

// "placement-<slug>.json" in the data folder.
std::filesystem::path placement_journal_path(std::string_view slug);

// A path from UTF-8 text (entry names and journal texts are UTF-8).
std::filesystem::path path_from_utf8(std::string_view text);

// Called after every step of a placement, and of its recovery, that changes the disk, with the
// step's name. The program sets none; test programs stop the process there.
using PlacementStepHook = std::function<void(std::string_view step)>;
void set_placement_step_hook(PlacementStepHook hook);

// One placement from start to end; `finish_placements` takes over if the process ends early.
class Placement {
 public:
  // Clears what earlier runs may have left under the working names, writes the journal and
  // creates the empty staging folder. The record, when given, gets `placed` = `names`.
  static std::expected<Placement, std::string> begin(const std::filesystem::path& target,
                                                     std::string_view slug,
                                                     const std::vector<std::string>& names,
                                                     std::optional<InstalledProduct> record,
                                                     FsOps& ops);

  const std::filesystem::path& staging() const { return staging_; }

  // The staged files are complete: flushes everything written into the staging folder (the files'
  // bytes and every folder's names) to disk before any of it moves into place. A failure, a
  // write-back error since the staging folder was created included, abandons the placement.
  std::expected<void, std::string> staged();
  // Sets aside each earlier item and moves the new one in. A failure puts the target back as it
  // was and answers the error text.
  std::expected<void, std::string> move_in();
  // After `move_in`: removes the set-aside items and the staging folder, writes the record and
  // removes the journal. Fails only when the record cannot be written (the journal then stays,
  // and the next recovery writes it).
  std::expected<void, std::string> finish();
  // Gives up before `move_in`: the staging folder and the journal go.
  void abandon();

 private:
  Placement(PlacementJournal journal, std::filesystem::path target, FsOps& ops);

  PlacementJournal journal_;
  std::filesystem::path target_;
  std::filesystem::path staging_;
  UniqueFd staging_fd_;  // opened before anything is written into it
  FsOps* ops_;
};

// Finishes every placement journal in the data folder. Answers an error when the journal of
// `slug`, or one for the folder `target` (when not empty), is still there afterwards: "an earlier
// install into {target} was interrupted and could not be finished: {why}".
std::expected<void, std::string> finish_placements(std::string_view slug = {},
                                                   const std::filesystem::path& target = {},
                                                   FsOps& ops = real_fs_ops());

}  // namespace vm::install
