/*
 * Places a staged product into a simulator folder so that an interruption at any point can later
 * be completed or undone, using one journal file per slug in the data folder. Placement::begin
 * writes the journal in phase "placing" with each item's name and any set-aside name, then creates
 * the staging folder. The caller fills that folder and calls staged() to flush it, move_in() to
 * set existing items aside and rename new ones in, and finish() to mark the journal placed and
 * clean up. A failure in begin, staged or move_in rolls the placement back. finish_placements
 * handles journals left behind: each rolls forward when its phase is "placed" or every new item
 * stands in place, and rolls back otherwise.
 */
#include "install/placement.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "install/unpack.hpp"
#include "install/zip_names.hpp"

namespace vm::install {
namespace fs = std::filesystem;
namespace {

// Journal files are named "placement-<slug>.json", and journal_files finds them by this prefix and
// suffix.
constexpr std::string_view kJournalPrefix = "placement-";
constexpr std::string_view kJournalSuffix = ".json";

// Function-local static, so the hook exists on first use; it stays empty until
// set_placement_step_hook installs one.
PlacementStepHook& step_hook() {
  static PlacementStepHook hook;
  return hook;
}

// Each labelled point calls the installed hook; with none installed, nothing happens.
void step(std::string_view what) {
  if (const PlacementStepHook& hook = step_hook()) hook(what);
}

std::string replace_text(const fs::path& dest, std::string_view why) {
  return fmt::format("could not replace {}: {} (is the simulator running?)", display_path(dest),
                     why);
}

// Writes the journal through its temporary sibling and flushes the data folder, so that it is on
// disk before anything it describes happens.
std::expected<void, std::string> write_journal(const PlacementJournal& journal) {
  // Both the atomic write and the folder flush must succeed. A failure of either is reported with
  // the journal's path.
  const fs::path path = placement_journal_path(journal.slug);
  auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("could not write {}: {}", display_path(path), why));
  };
  json::Json doc = journal;
  if (auto written = files::write_atomic(path, json::dump_pretty(doc), files::TempName::AppendTmp);
      !written) {
    return fail(written.error());
  }
  if (auto synced = files::sync_folder(path.parent_path()); !synced) return fail(synced.error());
  return {};
}

std::expected<void, std::string> remove_journal(std::string_view slug) {
  const fs::path path = placement_journal_path(slug);
  // A journal that is already missing counts as removed, so repeating a roll-forward or roll-back
  // after the journal is gone still succeeds. The folder flush result is ignored.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        fmt::format("could not remove {}: {}", display_path(path), files::os_error_text(errno)));
  }
  (void)files::sync_folder(path.parent_path());
  return {};
}

// dest is the item's final name in the target, source is the same name inside the staging folder,
// and aside is the set-aside name in the target when the item replaces an earlier one.
struct ItemPaths {
  fs::path dest;
  fs::path source;
  std::optional<fs::path> aside;
};

ItemPaths paths_of(const fs::path& target, const fs::path& staging, const PlacementItem& item) {
  // For example target "/t" with staging name S and item "pkg" set aside as A gives dest "/t/pkg",
  // source "/t/S/pkg" and aside "/t/A". The staging folder lies inside the target, so every rename
  // stays within the target folder.
  ItemPaths p{target / path_from_utf8(item.name), staging / path_from_utf8(item.name),
              std::nullopt};
  if (item.set_aside) p.aside = target / path_from_utf8(*item.set_aside);
  return p;
}

// The new item is in place: moved out of the staging folder to its name, and the item it
// replaces (if any) still set aside.
bool new_item_in_place(const ItemPaths& p, FsOps& ops) {
  // The new item counts as placed only when its final name exists and its staging copy is gone.
  // Where it replaced an item, the set-aside copy must still exist, so a half-finished cleanup is
  // not mistaken for a failed move.
  if (!ops.exists(p.dest) || ops.exists(p.source)) return false;
  return !p.aside || ops.exists(*p.aside);
}

// Everything after the point of no return; safe to repeat. Clean-up failures leave working
// names behind (logged); only a record that cannot be written keeps the journal.
std::expected<void, std::string> roll_forward(PlacementJournal& journal, FsOps& ops) {
  // "placed" is written before any deletion. Once the journal says placed, recovery only rolls
  // forward, because the set-aside items it then deletes can no longer be restored. A failed write
  // returns before anything is touched.
  if (journal.phase != kPhasePlaced) {
    journal.phase = std::string(kPhasePlaced);
    if (auto written = write_journal(journal); !written) return written;
    step("journal marked placed");
  }
  const fs::path target = path_from_utf8(journal.target);
  const fs::path staging = target / path_from_utf8(journal.staging);
  for (const PlacementItem& item : journal.items) {
    const ItemPaths p = paths_of(target, staging, item);
    if (!p.aside) continue;
    // A set-aside item that cannot be removed is only logged and stays under its set-aside name.
    if (auto removed = ops.remove_all(*p.aside); !removed) {
      log::warn(kPlacementLogTarget, "could not remove {}: {}", display_path(*p.aside),
                removed.error());
    }
    step("set-aside item removed");
  }
  if (auto removed = ops.remove_all(staging); !removed) {
    log::warn(kPlacementLogTarget, "could not remove {}: {}", display_path(staging),
              removed.error());
  }
  step("staging folder removed");
  // The record is written only after the cleanups, and then its folder is flushed. A failed record
  // write returns before the journal is removed, so recovery writes the record again later.
  if (journal.record) {
    if (auto saved = upsert_installed(*journal.record); !saved) return saved;
    (void)files::sync_folder(installed_json_path().parent_path());
    step("record written");
  }
  // The journal goes last, so an interruption at any earlier point is completed on the next
  // recovery.
  if (auto removed = remove_journal(journal.slug); !removed) return removed;
  step("journal removed");
  return {};
}

// Puts every earlier item back and removes the staging folder and the journal; safe to repeat.
// A new item is removed only where its earlier item can then come back, or where there was none.
std::expected<void, std::string> roll_back(const PlacementJournal& journal, FsOps& ops) {
  const fs::path target = path_from_utf8(journal.target);
  const fs::path staging = target / path_from_utf8(journal.staging);
  std::optional<std::string> failure;
  for (const PlacementItem& item : journal.items) {
    const ItemPaths p = paths_of(target, staging, item);
    if (p.aside) {
      // A missing set-aside copy means either nothing was set aside yet, so dest still holds the
      // earlier item, or the item was already put back. Either way dest is left alone.
      if (!ops.exists(*p.aside)) continue;  // never set aside, or already back
      // The new item is removed before the earlier one is restored; a failure on either step skips
      // this item and records the failure.
      if (auto removed = ops.remove_all(p.dest); !removed) {
        failure = fmt::format("could not remove {}: {}", display_path(p.dest), removed.error());
        continue;
      }
      step("new item removed");
      if (auto back = restore_set_aside(*p.aside, p.dest, ops); !back) {
        failure = fmt::format("could not put back {}: {}", display_path(p.dest), back.error());
        continue;
      }
      step("set-aside item put back");
    } else if (ops.exists(p.dest)) {
      if (auto removed = ops.remove_all(p.dest); !removed) {
        failure = fmt::format("could not remove {}: {}", display_path(p.dest), removed.error());
        continue;
      }
      step("new item removed");
    }
  }
  // Any failure keeps the staging folder and the journal, so a later recovery tries the roll-back
  // again. The target is flushed only after every item is back.
  if (failure) return std::unexpected(*failure);
  (void)files::sync_folder(target);
  if (auto removed = ops.remove_all(staging); !removed) {
    log::warn(kPlacementLogTarget, "could not remove {}: {}", display_path(staging),
              removed.error());
  }
  step("staging folder removed");
  if (auto removed = remove_journal(journal.slug); !removed) return removed;
  step("journal removed");
  return {};
}

// Completes one journal's work; answers "rolled back" or "completed".
std::expected<std::string_view, std::string> finish_journal(PlacementJournal& journal, FsOps& ops) {
  const fs::path target = path_from_utf8(journal.target);
  std::error_code ec;
  // A folder that is not there (a drive that is not connected) keeps its journal for later.
  if (!fs::is_directory(target, ec)) return std::unexpected(files::os_error_text(ENOENT));
  const fs::path staging = target / path_from_utf8(journal.staging);
  // An empty item list also counts as placed, since all_of is true over nothing.
  const bool placed =
      journal.phase == kPhasePlaced ||
      std::all_of(journal.items.begin(), journal.items.end(), [&](const PlacementItem& item) {
        return new_item_in_place(paths_of(target, staging, item), ops);
      });
  if (placed) {
    if (auto done = roll_forward(journal, ops); !done) return std::unexpected(done.error());
    return "completed";
  }
  if (auto done = roll_back(journal, ops); !done) return std::unexpected(done.error());
  return "rolled back";
}

std::vector<fs::path> journal_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  // An error from the directory listing leaves the list empty or partial, and only names longer
  // than prefix plus suffix match, so "placement-.json" is ignored.
  for (const auto& entry : fs::directory_iterator(data_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > kJournalPrefix.size() + kJournalSuffix.size() &&
        name.starts_with(kJournalPrefix) && name.ends_with(kJournalSuffix)) {
      out.push_back(entry.path());
    }
  }
  // Journals are sorted by path, so they are finished in a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

PlacementItem PlacementItem::read(const json::Obj& o) {
  return PlacementItem{o.req<std::string>("name"), o.opt<std::string>("set_aside")};
}

PlacementJournal PlacementJournal::read(const json::Obj& o) {
  PlacementJournal j;
  j.slug = o.req<std::string>("slug");
  j.phase = o.req<std::string>("phase");
  j.target = o.req<std::string>("target");
  j.staging = o.req<std::string>("staging");
  j.items = o.req<std::vector<PlacementItem>>("items");
  j.record = o.opt<InstalledProduct>("record");
  // Only the two known phases are accepted.
  if (j.phase != kPhasePlacing && j.phase != kPhasePlaced) {
    throw json::ReadError{"unknown phase " + json::quote_name(j.phase)};
  }
  // The slug must be placeable and the staging name must be exactly staging_name(slug). Together
  // with the item checks below, this limits the paths recovery renames or removes to names begin
  // itself produces.
  if (!is_placeable_name(j.slug) || j.staging != staging_name(j.slug)) {
    throw json::ReadError{"not a placement of a usable product name"};
  }
  for (const PlacementItem& item : j.items) {
    if (!is_placeable_name(item.name) ||
        (item.set_aside && *item.set_aside != set_aside_name(item.name))) {
      throw json::ReadError{"not a name the Manager places"};
    }
  }
  return j;
}

void to_json(json::Json& j, const PlacementItem& item) {
  j = json::Json::object();
  j["name"] = item.name;
  j["set_aside"] = json::or_null(item.set_aside);
}

void to_json(json::Json& j, const PlacementJournal& journal) {
  j = json::Json::object();
  j["slug"] = journal.slug;
  j["phase"] = journal.phase;
  j["target"] = journal.target;
  j["staging"] = journal.staging;
  j["items"] = journal.items;
  // A missing record is written as null.
  j["record"] = journal.record ? json::Json(*journal.record) : json::Json(nullptr);
}

fs::path placement_journal_path(std::string_view slug) {
  return data_dir() / fmt::format("{}{}{}", kJournalPrefix, slug, kJournalSuffix);
}

fs::path path_from_utf8(std::string_view text) {
  // The text's bytes are taken as UTF-8 unchanged, without checking.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

void set_placement_step_hook(PlacementStepHook hook) {
  step_hook() = std::move(hook);
}

Placement::Placement(PlacementJournal journal, fs::path target, FsOps& ops)
    : journal_(std::move(journal)),
      target_(std::move(target)),
      staging_(target_ / path_from_utf8(journal_.staging)),
      ops_(&ops) {}

std::expected<Placement, std::string> Placement::begin(const fs::path& target,
                                                       std::string_view slug,
                                                       const std::vector<std::string>& names,
                                                       std::optional<InstalledProduct> record,
                                                       FsOps& ops) {
  PlacementJournal journal;
  journal.slug = std::string(slug);
  journal.phase = std::string(kPhasePlacing);
  journal.target = target.native();
  journal.staging = staging_name(slug);
  // The target is stored as text and read back with path_from_utf8, so a folder name that is not
  // UTF-8 is refused before anything is written.
  if (!is_valid_utf8(journal.target)) {
    return std::unexpected(fmt::format("could not write {}: the folder {} has no UTF-8 name",
                                       display_path(placement_journal_path(slug)),
                                       display_path(target)));
  }
  // An item left under a set-aside name by an earlier run goes first, so that whatever is found
  // under that name later was set aside by this placement.
  for (const std::string& name : names) {
    PlacementItem item{name, std::nullopt};
    const fs::path dest = target / path_from_utf8(name);
    // Only items that already exist get a set-aside name. Whatever stood under that name from an
    // earlier run is removed first, and a failed removal aborts begin before the journal exists.
    if (ops.exists(dest)) {
      item.set_aside = set_aside_name(name);
      const fs::path aside = target / path_from_utf8(*item.set_aside);
      if (ops.exists(aside)) {
        if (auto removed = ops.remove_all(aside); !removed) {
          return std::unexpected(replace_text(dest, removed.error()));
        }
      }
    }
    journal.items.push_back(std::move(item));
  }
  // The record's placed list is the full name list, in the caller's order.
  if (record) record->placed = names;
  journal.record = std::move(record);

  Placement placement(std::move(journal), target, ops);
  // A leftover staging folder is removed before the journal is written, and its result is ignored.
  if (ops.exists(placement.staging_)) (void)ops.remove_all(placement.staging_);
  // The journal is on disk before the staging folder exists, so an interruption after this point
  // is rolled back by recovery.
  if (auto written = write_journal(placement.journal_); !written) {
    return std::unexpected(written.error());
  }
  step("journal written");
  if (auto made = ops.create_dirs(placement.staging_); !made) {
    // Rolling back here removes the journal, since nothing was set aside yet.
    placement.abandon();
    return std::unexpected(fmt::format("could not create a working folder in {}: {}",
                                       display_path(target), made.error()));
  }
  // O_DIRECTORY and O_NOFOLLOW make a link or a non-directory under the staging name fail. The
  // handle is kept for syncfs in staged().
  placement.staging_fd_ =
      UniqueFd(::open(placement.staging_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!placement.staging_fd_.valid()) {
    const int err = errno;
    placement.abandon();
    return std::unexpected(fmt::format("could not create a working folder in {}: {}",
                                       display_path(target), files::os_error_text(err)));
  }
  step("staging folder created");
  return placement;
}

std::expected<void, std::string> Placement::staged() {
  // One flush of the whole file system that holds the staging folder writes every staged file's
  // bytes and every folder's names (the writer has already started the files on their way) and
  // empties the disk's cache once, where a flush of each file would empty it once per file. It
  // also writes whatever else is waiting for that disk. Its answer includes any write-back error
  // on that file system since the staging folder was opened, before anything was written into it.
  if (::syncfs(staging_fd_.get()) != 0) {
    const int err = errno;
    // A failed flush rolls the whole placement back, journal included.
    abandon();
    return std::unexpected(
        fmt::format("could not write to {}: {}", display_path(target_), files::os_error_text(err)));
  }
  step("staged files flushed");
  return {};
}

std::expected<void, std::string> Placement::move_in() {
  // Each item is set aside and then moved in, one item at a time. A failure on any item rolls back
  // every item, including those already placed. For example, if the second item fails, the first
  // item's new copy is removed and its set-aside copy is renamed back.
  for (const PlacementItem& item : journal_.items) {
    const ItemPaths p = paths_of(target_, staging_, item);
    std::optional<std::string> failure;
    if (p.aside) {
      if (auto moved = ops_->rename(p.dest, *p.aside); !moved) {
        failure = replace_text(p.dest, moved.error());
      } else {
        step("item set aside");
      }
    }
    if (!failure) {
      if (auto moved = ops_->rename(p.source, p.dest); !moved) {
        failure = fmt::format("could not place {}: {}", display_path(p.dest), moved.error());
      } else {
        step("new item moved in");
      }
    }
    if (failure) {
      if (auto back = roll_back(journal_, *ops_); !back) {
        log::warn(kPlacementLogTarget, "could not undo the placement into {}: {}",
                  display_path(target_), back.error());
      }
      return std::unexpected(*failure);
    }
  }
  // The renames reach the disk before the journal says they happened.
  (void)files::sync_folder(target_);
  return {};
}

std::expected<void, std::string> Placement::finish() {
  // Repeating finish after an error is possible, because roll_forward is written to be repeated.
  return roll_forward(journal_, *ops_);
}

void Placement::abandon() {
  if (auto back = roll_back(journal_, *ops_); !back) {
    log::warn(kPlacementLogTarget, "could not undo the placement into {}: {}",
              display_path(target_), back.error());
  }
}

std::expected<void, std::string> finish_placements(std::string_view slug, const fs::path& target,
                                                   FsOps& ops) {
  std::optional<std::string> blocking;
  // Every journal in the data folder is processed, not only this slug's.
  for (const fs::path& file : journal_files()) {
    auto text = files::read_file(file);
    if (!text) continue;  // gone meanwhile
    auto journal = json::read_text<PlacementJournal>(*text);
    // A malformed journal is logged and left on disk, and it never blocks.
    if (!journal) {
      log::warn(kPlacementLogTarget, "ignoring {}: {}", display_path(file), journal.error());
      continue;
    }
    const std::string shown = display_path(path_from_utf8(journal->target));
    auto done = finish_journal(*journal, ops);
    if (done) {
      log::info(kPlacementLogTarget, "an interrupted install of {} into {} was {}", journal->slug,
                shown, *done);
      continue;
    }
    log::warn(kPlacementLogTarget, "could not finish the interrupted install of {} into {}: {}",
              journal->slug, shown, done.error());
    // A failure blocks the caller only for a journal with the same slug or, when a target is
    // given, the same target; an empty target matches on slug alone. Only the first such failure
    // is returned, after every journal has been tried.
    const bool ours =
        journal->slug == slug || (!target.empty() && path_from_utf8(journal->target) == target);
    if (ours && !blocking) {
      blocking = fmt::format(
          "an earlier install into {} was interrupted and could not be "
          "finished: {}",
          shown, done.error());
    }
  }
  if (blocking) return std::unexpected(*blocking);
  return {};
}

}  // namespace vm::install
