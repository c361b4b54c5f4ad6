/*
 * Runs a product's own setup program and turns its result into an installed-products record.
 * run_setup_install refuses while the product's program is open, emits the running stage,
 * snapshots the Apps-and-features keys, holds the downloaded file and rechecks its SHA-256 against
 * the shop's value, then starts it (through msiexec for .msi, directly otherwise, retried through
 * elevation when Windows asks), waits up to a limit and maps the exit code. Only after success or
 * restart-required does it pick the entries that belong to the product and build the record; it
 * writes nothing to the registry itself. The launcher, elevation and wait limit come from one
 * process-wide SetupFacilities behind a mutex.
 */
#include "install/run.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "install/app_record.hpp"
#include "install/arp.hpp"
#include "install/install_core.hpp"
#include "install/progress.hpp"
#include "install/sims.hpp"
#include "lib/app.hpp"

namespace vm::install {
namespace fs = std::filesystem;
namespace {

// Shared by every install; read and written only under facilities_mutex.
std::mutex facilities_mutex;
SetupFacilities facilities;

// Hashing chunk of 1 MiB; one buffer of this size is allocated per verification and reused for
// every read.
constexpr std::size_t kReadChunk = 1 << 20;

// Deleter for unique_ptr, so the digest context is freed on every early return of
// verify_held_program.
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A failed removal is ignored and the install carries on.
void delete_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// The entries recorded for the product: the new ones, the earlier record's that still exist, and
// those whose folder holds the app's program; no duplicates. A setup program may name its entry
// anything, so a single new entry is the product's. Only when several appeared during the run
// (another setup program ran meanwhile) are those that do not name the product left out, so that
// an unrelated program is never uninstalled with it.
std::vector<std::string> product_entries(const platform::Registry& registry,
                                         const std::set<std::string>& before,
                                         const shop::Product& product,
                                         const std::optional<std::string>& app,
                                         const std::optional<InstalledProduct>& earlier) {
  std::vector<std::string> list;
  // Keeps first-seen order and skips keys already listed, since the three sources below can name
  // the same key.
  auto add = [&](const std::string& key) {
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
  };
  const std::vector<std::string> fresh = new_uninstall_entries(registry, before);
  // With exactly one new key it is taken even if its name differs from the title; with two or
  // more, each is kept only when entry_belongs_to_product matches it.
  for (const std::string& key : fresh) {
    if (fresh.size() == 1 ||
        entry_belongs_to_product(registry, key, product.title, product.vendor, app)) {
      add(key);
    } else {
      log::info(kInstallLogTarget,
                "install {}: {} appeared while the setup program ran but is not the product's, so "
                "it is not recorded",
                product.slug, key);
    }
  }
  // Keys of the earlier record carry over only while they still exist, so an entry the setup
  // program removed is dropped.
  if (earlier) {
    for (const std::string& key : earlier->uninstall) {
      if (uninstall_key_exists(registry, key)) add(key);
    }
  }
  // For an app named Foo this looks for Foo.exe, which catches the product's entry even when it
  // existed before the run and so is not new.
  if (app) {
    for (const std::string& key :
         uninstall_entries_with_exe(registry, fmt::format("{}.exe", *app))) {
      add(key);
    }
  }
  return list;
}

}  // namespace

// Answers a copy, so a caller keeps one consistent set of tools even if set_setup_facilities runs
// meanwhile.
SetupFacilities setup_facilities() {
  std::lock_guard lock(facilities_mutex);
  return facilities;
}

void set_setup_facilities(const SetupFacilities& f) {
  std::lock_guard lock(facilities_mutex);
  facilities = f;
}

// Absent and all-white-space arguments both mean a normal windowed run; otherwise the ends are
// trimmed, so " /S " becomes "/S".
std::optional<std::string> quiet_arguments(const std::optional<std::string>& quiet_args) {
  if (!quiet_args) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*quiet_args);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

platform::WaitResult setup_wait_with_timeout(platform::ChildProcess& child,
                                             std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  platform::Deadline deadline;
  // A limit too large to add to now without overflowing time_point leaves the deadline at its
  // default rather than overflowing the addition.
  if (limit <
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    deadline = now + limit;
  }
  return child.wait_until(deadline);
}

platform::WaitResult setup_status_with_timeout(platform::Launcher& launcher,
                                               const platform::LaunchSpec& spec,
                                               std::chrono::milliseconds limit) {
  auto child = launcher.start(spec);
  // A launch failure becomes a StartFailed result carrying the system code and text, so callers
  // handle it like any other wait outcome.
  if (!child) return platform::WaitResult::start_failed(child.error().code, child.error().text);
  return setup_wait_with_timeout(**child, limit);
}

std::expected<std::int32_t, std::string> setup_wait_outcome(const platform::WaitResult& result) {
  using Kind = platform::WaitResult::Kind;
  // Only Exited yields a code. StartFailed breaks to the final return, which also catches any
  // value outside the enum.
  switch (result.kind) {
    case Kind::Exited:
      return result.code;
    case Kind::TimedOut:
      return std::unexpected(std::string(kSetupTimedOutText));
    case Kind::Failed:
      return std::unexpected(
          fmt::format("the setup program could not be waited on: {}", result.text));
    case Kind::StartFailed:
      break;
  }
  return std::unexpected(fmt::format("the setup program could not be started: {}", result.text));
}

std::expected<void, std::string> verify_held_program(const platform::HeldProgram& held,
                                                     std::string_view published_sha256) {
  // Without a usable published value the program is neither hashed nor run.
  const std::optional<std::string> expected = expected_sha256(published_sha256);
  if (!expected) return std::unexpected("the shop gave no usable sha256 for this file");
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected("could not start the SHA-256 of the setup program");
  }
  std::vector<char> buffer(kReadChunk);
  std::uint64_t offset = 0;
  // Reads the held handle at growing offsets until a read of zero bytes, so the bytes hashed are
  // the ones the hold keeps, not whatever the path names now.
  for (;;) {
    auto n = held.read_at(offset, buffer);
    if (!n) {
      return std::unexpected(
          fmt::format("could not read {}: {}", display_path(held.path()), n.error()));
    }
    if (*n == 0) break;
    if (EVP_DigestUpdate(digest.get(), buffer.data(), *n) != 1) {
      return std::unexpected("could not compute the SHA-256 of the setup program");
    }
    offset += *n;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(digest.get(), md.data(), &len) != 1) {
    return std::unexpected("could not compute the SHA-256 of the setup program");
  }
  // A mismatch answers kSetupChangedText; the caller then deletes the file.
  if (hex_lower(std::span<const std::uint8_t>(md.data(), len)) != *expected) {
    return std::unexpected(std::string(kSetupChangedText));
  }
  return {};
}

std::expected<InstalledProduct, std::string> run_setup_install(
    const InstallContext& ctx, const shop::LibraryItem& item, const shop::DownloadRef& download,
    const DownloadedFile& file, const std::string& version, std::uint64_t installed_at) {
  App& app = ctx.app;
  // Taken once, so the launcher, elevation and wait limit stay the same for the whole run.
  const SetupFacilities tools = setup_facilities();
  const std::string& slug = item.product.slug;
  const std::optional<std::string> quiet = quiet_arguments(download.quiet_args);
  const std::optional<std::string> app_name = download_app_name(download);

  // The product's own program must not be running. A failed check counts as "not running".
  if (app_name) {
    bool running = false;
    try {
      running = app.runtime().blocking([&] { return is_exe_running(app, *app_name); });
    } catch (...) {
    }
    if (running) {
      return std::unexpected(fmt::format("{} is open; close it and try again", item.product.title));
    }
  }

  // "running", and the entries that exist before the setup program starts.
  emit_install_progress(app, InstallProgress{slug, std::string(kStageRunning), 0, std::nullopt,
                                             file.disposition_name});
  std::set<std::string> before;
  try {
    // Keys present before the program starts; product_entries compares against this set to find
    // new ones. A failing job ends the install before anything runs.
    before = app.runtime().blocking([&] { return list_uninstall_keys(app.registry()); });
  } catch (...) {
    return std::unexpected(describe_job_failure(std::current_exception()));
  }

  log::info(kInstallLogTarget, "install {}: running {}{}", slug, display_path(file.path),
            quiet ? fmt::format(" {} (quietly)", *quiet) : std::string());
  // Case-insensitive, so Setup.MSI also goes through msiexec.
  const bool msi = ascii_lower(file.path.extension().string()) == ".msi";

  // The file is held from here until it has been started, and its digest checked once more: a
  // file swapped in since the download's check is never run.
  platform::Launcher& launcher = tools.the_launcher();
  auto held = launcher.hold(file.path);
  if (!held) {
    return std::unexpected(fmt::format("the setup program could not be started: {}", held.error()));
  }
  if (auto verified = verify_held_program(**held, download.sha256); !verified) {
    // The hold is released before the file is deleted.
    held->reset();
    delete_quietly(file.path);
    log::warn(kInstallLogTarget, "install {}: {}", slug, verified.error());
    return std::unexpected(verified.error());
  }

  // Start and wait.
  std::expected<std::int32_t, std::string> outcome;
  if (msi) {
    platform::LaunchSpec spec;
    spec.program = "msiexec.exe";
    spec.arguments = {"/i", file.path.string()};
    // Quiet arguments pass untouched as the raw tail, and only a quiet run hides the window.
    spec.raw_tail = quiet.value_or("");
    spec.no_window = quiet.has_value();
    // msiexec reads the held package, not whatever carries its name by now.
    spec.image = held->get();
    spec.image_is_argument = true;
    const platform::WaitResult status = setup_status_with_timeout(launcher, spec, tools.wait_limit);
    // msiexec gets no elevation retry; its start failure is worded as a failure to wait on it.
    if (status.kind == platform::WaitResult::Kind::StartFailed) {
      outcome =
          std::unexpected(fmt::format("the setup program could not be waited on: {}", status.text));
    } else {
      outcome = setup_wait_outcome(status);
    }
  } else {
    platform::LaunchSpec spec;
    spec.program = file.path;
    spec.raw_tail = quiet.value_or("");
    spec.working_dir = file.path.parent_path();
    spec.no_window = quiet.has_value();
    spec.image = held->get();
    platform::WaitResult status = setup_status_with_timeout(launcher, spec, tools.wait_limit);
    // Only a start refused with the elevation-required code is retried; the elevated start gets
    // the same held image and quiet tail but no working folder.
    if (status.kind == platform::WaitResult::Kind::StartFailed &&
        status.code == platform::kErrorElevationRequired) {
      // Windows wants elevation: start it again through the elevation prompt.
      auto elevated = tools.the_elevation().start(
          platform::ElevatedStart{file.path, quiet.value_or(""), held->get()});
      if (!elevated) {
        status = platform::WaitResult::start_failed(elevated.error().code, elevated.error().text);
      } else {
        status = setup_wait_with_timeout(**elevated, tools.wait_limit);
      }
    }
    outcome = setup_wait_outcome(status);
  }
  // The hold lasts until the wait ends, so the file cannot be swapped while the program runs; the
  // checks below may then delete it.
  held->reset();

  // The outcome. A program still running is left alone.
  if (!outcome) return std::unexpected(outcome.error());
  const std::int32_t code = *outcome;
  // Both the platform's cancel code and the setup program's own cancel exit count as a user
  // cancel: the download is deleted and the bare text "cancelled" is answered.
  if (code == platform::kErrorCancelled || code == kExitUserCancelled) {
    delete_quietly(file.path);
    return std::unexpected("cancelled");
  }
  // Restart-required counts as success; any other nonzero code fails and keeps the download so it
  // can be run again.
  if (code != 0 && code != kExitRestartRequired) {
    return std::unexpected(fmt::format(
        "the setup program ended with code {}; the download is kept in the Manager's data folder "
        "if you want to run it again",
        code));
  }
  // A successful run no longer needs the download.
  delete_quietly(file.path);

  // The entries that belong to the product.
  const std::optional<InstalledProduct> earlier = find_installed(slug);
  std::vector<std::string> entries;
  try {
    entries = app.runtime().blocking(
        [&] { return product_entries(app.registry(), before, item.product, app_name, earlier); });
  } catch (...) {
    return std::unexpected(describe_job_failure(std::current_exception()));
  }

  if (entries.empty()) {
    log::info(kInstallLogTarget,
              "install {}: the setup program wrote no entry in Apps and features", slug);
  } else {
    log::info(kInstallLogTarget, "install {}: the setup program wrote {}", slug,
              fmt::join(entries, ", "));
  }

  // The record has no sim, target or placed names; path holds a description rather than a file
  // path, naming the download's disposition name when known.
  InstalledProduct record;
  record.slug = slug;
  record.version = version;
  record.kind = "installer";
  record.uninstall = std::move(entries);
  record.path = file.disposition_name
                    ? fmt::format("installed by its own setup program ({})", *file.disposition_name)
                    : std::string("installed by its own setup program");
  // The shop's published sha256 text is stored as given, not the normalized or computed digest.
  record.sha256 = download.sha256;
  record.installed_at = installed_at;
  record.app = app_name;
  record.quiet_args = quiet;
  log::info(kInstallLogTarget, "install {}: {} version {} ({})", slug, record.kind, record.version,
            record.path);
  return record;
}

}  // namespace vm::install
