// The updater facility on Linux: the feed and the download over libcurl with the shop client's
// rules, minisign verification with OpenSSL, and the replacement of the program's own executable.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/semver.hpp"
#include "base/unique_fd.hpp"
#include "platform/linux/minisign.hpp"
#include "platform/linux/program_check.hpp"
#include "platform/updater.hpp"
#include "shop/client/http_client.hpp"

namespace vm::platform {
namespace {

struct FeedEntry {
  std::string url;
  std::string signature;
  static FeedEntry read(const json::Obj& o) {
    return {o.req<std::string>("url"), o.req<std::string>("signature")};
  }
};

struct FeedDocument {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, FeedEntry> platforms;
  static FeedDocument read(const json::Obj& o) {
    FeedDocument d;
    d.version = o.req<std::string>("version");
    d.notes = o.opt<std::string>("notes");
    d.pub_date = o.opt<std::string>("pub_date");
    d.platforms = o.req<std::map<std::string, FeedEntry>>("platforms");
    return d;
  }
};

std::string errno_text(int err) {
  return std::strerror(err);
}

namespace fs = std::filesystem;

// The longest the program loader may take to list what an update needs.
constexpr std::chrono::seconds kLoaderLimit{20};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The executable an install replaces, as the program resolved it when it started.
std::expected<fs::path, std::string> target_executable(const UpdaterSettings& settings) {
  if (settings.executable.empty()) {
    return std::unexpected("the Manager's own executable is not known, so it cannot be replaced");
  }
  return settings.executable;
}

// Beside the executable: the download's temporary names (the downloading process's id after the
// prefix), and the name the running executable is kept under until the new one has started.
std::string download_prefix(const fs::path& exe) {
  return fmt::format(".{}.update-", exe.filename().string());
}
fs::path kept_path(const fs::path& exe) {
  return exe.parent_path() / fmt::format(".{}.old", exe.filename().string());
}

// Whether `path` itself (not a link's target) is the file open at `fd`.
bool names_file(const fs::path& path, int fd) {
  struct stat named {};
  struct stat open {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// What can be known before the update takes the executable's name: this machine can start it,
// and the verified file is still a regular file of the size downloaded under its name. The name
// is looked at last, after the program loader has looked at the file.
std::expected<void, std::string> check_before_swap(const UpdateFile& update) {
  struct stat st {};
  const auto still_verified = [&] {
    return ::fstat(update.fd(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) == update.size() &&
           names_file(update.path(), update.fd());
  };
  const auto changed = [&] {
    return std::unexpected(
        fmt::format("the downloaded update {} is no longer the file of {} bytes that was verified",
                    update.path().string(), update.size()));
  };
  if (!still_verified()) return changed();
  if (auto why = why_not_startable(update.fd(), update.size(), update.path(), kLoaderLimit)) {
    return std::unexpected(
        fmt::format("the update is not a program this machine can start: {}", *why));
  }
  if (!still_verified()) return changed();
  return {};
}

// Puts the update in the executable's place and the running executable under `kept`, so that
// the executable's name holds a whole program at every moment. The two names trade places in one
// step where the file system can; elsewhere a second link keeps the running executable before the
// update is renamed over it. On failure the executable is the one that was there.
std::expected<void, std::string> swap_in(UpdateFile& update, const fs::path& exe,
                                         const fs::path& kept, bool trade_names) {
  const fs::path download = update.path();
  if (trade_names &&
      ::renameat2(AT_FDCWD, download.c_str(), AT_FDCWD, exe.c_str(), RENAME_EXCHANGE) == 0) {
    // The download's name now holds the running executable: no longer the update's to remove.
    update.release();
    if (::renameat2(AT_FDCWD, download.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    const int err = errno;
    if (::rename(download.c_str(), exe.c_str()) != 0) {
      return std::unexpected(fmt::format(
          "could not keep the running program as {}: {}; it could not be put back ({}) and is "
          "kept as {}",
          kept.string(), errno_text(err), errno_text(errno), download.string()));
    }
    return std::unexpected(fmt::format("could not keep the running program as {}: {}",
                                       kept.string(), errno_text(err)));
  }
  if (trade_names && errno != EINVAL && errno != ENOSYS) {
    return std::unexpected(fmt::format("could not put the update in place of {}: {}", exe.string(),
                                       errno_text(errno)));
  }
  if (::link(exe.c_str(), kept.c_str()) != 0) {
    return std::unexpected(fmt::format("could not keep the running program as {}: {}",
                                       kept.string(), errno_text(errno)));
  }
  (void)files::sync_folder(exe.parent_path());
  if (::rename(download.c_str(), exe.c_str()) != 0) {
    const int err = errno;
    ::unlink(kept.c_str());
    return std::unexpected(
        fmt::format("could not put the update in place of {}: {}", exe.string(), errno_text(err)));
  }
  update.release();
  return {};
}

// Puts the kept executable back in the executable's place after the update failed to start.
std::expected<void, std::string> put_back(const fs::path& exe, const fs::path& kept,
                                          std::string_view why) {
  if (::rename(kept.c_str(), exe.c_str()) != 0) {
    return std::unexpected(
        fmt::format("{}; the previous program could not be put back ({}) and is kept as {}", why,
                    errno_text(errno), kept.string()));
  }
  (void)files::sync_folder(exe.parent_path());
  return std::unexpected(fmt::format("{}; the previous program was put back", why));
}

class LinuxUpdater final : public Updater {
 public:
  LinuxUpdater(UpdaterSettings settings, std::unique_ptr<shop::HttpClient> client,
               minisign::PublicKey key, SemVer current)
      : settings_(std::move(settings)),
        client_(std::move(client)),
        key_(key),
        current_(std::move(current)) {}

  std::expected<std::optional<UpdateOffer>, std::string> check(
      const std::atomic<bool>* cancel) override {
    std::vector<std::string> failures;
    for (const std::string& endpoint : settings_.endpoints) {
      auto answer = ask(endpoint, cancel);
      if (answer) return answer;
      failures.push_back(answer.error());
      if (cancel != nullptr && cancel->load()) break;
    }
    return std::unexpected(
        fmt::format("the update feed could not be read: {}", fmt::join(failures, "; ")));
  }

  std::expected<UpdateFile, std::string> download(const UpdateOffer& offer,
                                                  const ChunkCallback& on_chunk) override {
    auto exe = target_executable(settings_);
    if (!exe) return std::unexpected(exe.error());
    const fs::path dir = exe->parent_path();
    const fs::path temp = dir / fmt::format("{}{}", download_prefix(*exe), ::getpid());
    UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (fd.get() < 0) {
      const int err = errno;
      if (err == EACCES || err == EPERM || err == EROFS) {
        return std::unexpected(fmt::format(
            "the Manager's folder {} cannot be written: this copy was installed by the system's "
            "package manager, so its updates come through the package manager",
            dir.string()));
      }
      return std::unexpected(
          fmt::format("could not write the update into {}: {}", dir.string(), errno_text(err)));
    }
    // Removes the file on every way out but success.
    UpdateFile pending(temp, 0);

    std::uint64_t received = 0;
    std::optional<std::uint64_t> declared;
    std::optional<std::string> refusal;
    const shop::StreamHandler handler{
        .on_head =
            [&](const shop::AnswerHead& head) {
              if (head.status != 200) {
                refusal = fmt::format("the update download answered status {}", head.status);
                return false;
              }
              declared = head.content_length();
              if (declared && *declared > settings_.download_cap) {
                refusal = fmt::format("the update is larger than {} bytes", settings_.download_cap);
                return false;
              }
              return true;
            },
        .on_data =
            [&](std::string_view piece) {
              if (piece.size() > settings_.download_cap - received) {
                refusal = fmt::format("the update is larger than {} bytes", settings_.download_cap);
                return false;
              }
              if (!write_all(fd.get(), piece)) {
                refusal = fmt::format("could not write the update into {}: {}", dir.string(),
                                      errno_text(errno));
                return false;
              }
              received += piece.size();
              if (on_chunk) on_chunk(piece.size(), declared);
              return true;
            },
    };
    shop::SendOptions options;
    options.head_limit = settings_.answer_limit;
    options.body_limit = settings_.answer_limit;
    options.body_floor_rate = settings_.download_floor_rate;
    const shop::SendResult sent = client_->send(client_->get(offer.url), handler, options);
    if (refusal) return std::unexpected(*refusal);
    if (sent.timed_out) {
      return std::unexpected("the update download timed out before the whole update arrived");
    }
    if (sent.error) {
      return std::unexpected(
          fmt::format("network error while downloading the update: {}", *sent.error));
    }
    if (declared && received != *declared) {
      return std::unexpected(fmt::format(
          "network error: the update download ended after {} of {} bytes", received, *declared));
    }
    if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0) {
      return std::unexpected(
          fmt::format("could not flush the update into {}: {}", dir.string(), errno_text(errno)));
    }

    // The update is kept open for reading from here to its start, so the file that was verified
    // is the one checked, renamed and started; the descriptor that wrote it closes now (a file
    // open for writing cannot be started).
    UniqueFd verified(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!verified.valid() || !names_file(temp, fd.get()) || !names_file(temp, verified.get())) {
      return std::unexpected(
          fmt::format("could not read back the update written into {}", dir.string()));
    }
    if (::close(fd.release()) != 0) {
      return std::unexpected(
          fmt::format("could not flush the update into {}: {}", dir.string(), errno_text(errno)));
    }

    auto trusted = minisign::verify_file(key_, offer.signature, verified.get(), received);
    if (!trusted) return std::unexpected(trusted.error());
    if (!minisign::names_version(*trusted, offer.version)) {
      return std::unexpected(fmt::format(
          "update signature: the signed comment does not name version {}", offer.version));
    }
    pending.release();
    return UpdateFile(temp, received, std::move(verified));
  }

  std::expected<void, std::string> install(const UpdateOffer&, UpdateFile& update) override {
    auto target = target_executable(settings_);
    if (!target) return std::unexpected(target.error());
    const fs::path exe = *target;
    const fs::path dir = exe.parent_path();
    const fs::path kept = kept_path(exe);

    if (auto checked = check_before_swap(update); !checked) return checked;

    // The running executable is held (locked) from before the swap until the new program has
    // replaced this process (the descriptor closes on exec) or the swap is undone: another start
    // leaves the kept executable alone while it is held.
    UniqueFd running(::open(exe.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!running.valid() || ::flock(running.get(), LOCK_EX | LOCK_NB) != 0) {
      return std::unexpected(fmt::format("could not hold the running program {}: {}", exe.string(),
                                         errno_text(errno)));
    }
    if (auto swapped = swap_in(update, exe, kept, settings_.trade_names); !swapped) return swapped;
    (void)files::sync_folder(dir);

    // The new program takes this process's place with the same arguments.
    if (settings_.before_exit) settings_.before_exit();
    if (!names_file(exe, update.fd())) {
      return put_back(exe, kept,
                      fmt::format("the update in place of {} is no longer the file that was "
                                  "verified, so it was not started",
                                  exe.string()));
    }
    std::vector<std::string> args = settings_.args;
    if (args.empty()) args.emplace_back();
    args.front() = exe.string();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());

    // It did not start: the kept executable takes its name back.
    return put_back(exe, kept,
                    fmt::format("could not start the updated Manager: {}", errno_text(errno)));
  }

 private:
  std::expected<std::optional<UpdateOffer>, std::string> ask(const std::string& endpoint,
                                                             const std::atomic<bool>* cancel) {
    std::string body;
    std::optional<std::string> refusal;
    const shop::StreamHandler handler{
        .on_head =
            [&](const shop::AnswerHead& head) {
              if (head.status != 200) {
                refusal = fmt::format("{} answered status {}", endpoint, head.status);
                return false;
              }
              return true;
            },
        .on_data =
            [&](std::string_view piece) {
              if (piece.size() > settings_.feed_cap - body.size()) {
                refusal = fmt::format("the answer of {} is too large for a feed (over {} bytes)",
                                      endpoint, settings_.feed_cap);
                return false;
              }
              body.append(piece);
              return true;
            },
    };
    shop::SendOptions options;
    options.cancel = cancel;
    options.head_limit = settings_.answer_limit;
    options.body_limit = settings_.answer_limit;
    const shop::SendResult sent = client_->send(client_->get(endpoint), handler, options);
    if (refusal) return std::unexpected(*refusal);
    if (sent.timed_out) {
      return std::unexpected(fmt::format("{} timed out before the whole feed arrived", endpoint));
    }
    if (!sent.head || sent.error) {
      return std::unexpected(
          fmt::format("network error at {}: {}", endpoint, sent.error.value_or("no answer")));
    }
    auto doc = json::read_text<FeedDocument>(body);
    if (!doc) {
      return std::unexpected(
          fmt::format("{} sent a feed that does not read: {}", endpoint, doc.error()));
    }
    const auto offered = parse_semver(doc->version);
    if (!offered) {
      return std::unexpected(
          fmt::format("{} names a version that is not a semantic version", endpoint));
    }
    if (compare_semver(*offered, current_) <= 0) return std::nullopt;
    const auto entry = doc->platforms.find(settings_.platform);
    if (entry == doc->platforms.end()) return std::nullopt;
    if (!entry->second.url.starts_with("https://")) {
      return std::unexpected(fmt::format("{} names an update address that is not https", endpoint));
    }
    return UpdateOffer{doc->version,  settings_.current_version, doc->notes,
                       doc->pub_date, entry->second.url,         entry->second.signature};
  }

  UpdaterSettings settings_;
  std::unique_ptr<shop::HttpClient> client_;
  minisign::PublicKey key_;
  SemVer current_;
};

}  // namespace

UpdateFile::UpdateFile(UpdateFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), size_(other.size_), file_(std::move(other.file_)) {}

UpdateFile& UpdateFile::operator=(UpdateFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    size_ = other.size_;
    file_ = std::move(other.file_);
  }
  return *this;
}

UpdateFile::~UpdateFile() {
  remove();
}

void UpdateFile::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::expected<fs::path, std::string> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(
        fmt::format("could not find the Manager's own executable: {}", ec.message()));
  }
  return exe;
}

namespace {

// Whether `st` is a file of this user's.
bool owned_here(const struct stat& st) {
  return st.st_uid == ::geteuid();
}

// The kept executable, unless it is not this user's or an install that is still running holds it
// (between its swap and the start of the new program, or the swap's undoing).
std::optional<std::string> remove_kept(const fs::path& kept) {
  UniqueFd fd(::open(kept.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return fmt::format("{}: {}", kept.string(), errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !owned_here(st)) return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  if (!names_file(kept, fd.get())) return std::nullopt;
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT) {
    return fmt::format("{}: {}", kept.string(), errno_text(errno));
  }
  return std::nullopt;
}

// The id of the process whose download `name` is (after `prefix`), or none for a name that no
// download of this program has.
std::optional<pid_t> download_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::expected<void, std::string> finish_previous_update(const UpdaterSettings& settings) {
  auto exe = target_executable(settings);
  if (!exe) return std::unexpected(exe.error());
  std::vector<std::string> failures;
  // This program has started, so the one it replaced is no longer needed.
  if (auto failed = remove_kept(kept_path(*exe))) failures.push_back(*failed);
  // A download of this user's whose process has ended was left by a crash. One named after this
  // process is one its predecessor left (a program started by an install keeps the process id);
  // this process has not begun one yet.
  const std::string prefix = download_prefix(*exe);
  std::error_code ec;
  for (fs::directory_iterator it(exe->parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const auto owner = download_owner(path.filename().string(), prefix);
    struct stat st {};
    if (!owner || ::lstat(path.c_str(), &st) != 0 || !owned_here(st)) continue;
    if (*owner != ::getpid() && !(::kill(*owner, 0) != 0 && errno == ESRCH)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      failures.push_back(fmt::format("{}: {}", path.string(), errno_text(errno)));
    }
  }
  if (failures.empty()) return {};
  return std::unexpected(
      fmt::format("could not remove what an update left: {}", fmt::join(failures, "; ")));
}

std::expected<std::unique_ptr<Updater>, std::string> prepare_updater(
    const UpdaterSettings& settings) {
  if (settings.endpoints.empty()) return std::unexpected("the updater has no feed to ask");
  auto key = minisign::read_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
  auto current = parse_semver(settings.current_version);
  if (!current) return std::unexpected("the running version is not a semantic version");
  shop::ClientSettings client_settings;
  client_settings.user_agent = shop::user_agent();
  client_settings.connect_limit = settings.connect_limit;
  client_settings.read_limit = settings.read_limit;
  client_settings.https_only = true;
  client_settings.extra_ca_file = settings.extra_ca_file;
  client_settings.trust_store = settings.trust_store;
  client_settings.connect_to = settings.connect_to;
  auto client = shop::HttpClient::create(std::move(client_settings));
  if (!client) return std::unexpected(client.error());
  return std::make_unique<LinuxUpdater>(settings, std::move(*client), *key, std::move(*current));
}

}  // namespace vm::platform
