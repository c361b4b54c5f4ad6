// The updater facility on Linux: the feed and the download over libcurl with the shop client's
// rules, minisign verification with OpenSSL, and the replacement of the program's own executable.
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/semver.hpp"
#include "platform/linux/minisign.hpp"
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

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now; the error number of a failed close, else 0.
  int reset() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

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

// The executable an install replaces: the configured one, else this process's own.
std::expected<fs::path, std::string> target_executable(const UpdaterSettings& settings) {
  if (!settings.executable.empty()) return settings.executable;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(
        fmt::format("could not find the Manager's own executable: {}", ec.message()));
  }
  return exe;
}

// Beside the executable: the download's temporary names, and the name the running executable is
// kept under until the new one has started.
std::string download_prefix(const fs::path& exe) {
  return fmt::format(".{}.update-", exe.filename().string());
}
fs::path kept_path(const fs::path& exe) {
  return exe.parent_path() / fmt::format(".{}.old", exe.filename().string());
}

// ---- what this machine can start -----------------------------------------------------------

// The ELF identity of this machine's programs, read from this process's own executable.
struct ElfIdentity {
  unsigned char elf_class = 0;
  unsigned char data = 0;
  std::uint16_t machine = 0;
};

std::optional<ElfIdentity> own_elf_identity() {
  Fd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  unsigned char head[EI_NIDENT + 4];
  if (::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    return std::nullopt;
  }
  ElfIdentity id{head[EI_CLASS], head[EI_DATA], 0};
  // e_machine follows e_type, right after the identity, in the byte order of this machine.
  std::memcpy(&id.machine, head + EI_NIDENT + 2, sizeof id.machine);
  return id;
}

// Why the file at `path` cannot be what starts a program (an ELF loader or a script's
// interpreter): missing, not a regular file, or not executable.
std::optional<std::string> why_not_runnable(const std::string& path, std::string_view role) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fmt::format("its {} {} cannot be found ({})", role, path, errno_text(errno));
  }
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return fmt::format("its {} {} is not a program", role, path);
  }
  return std::nullopt;
}

std::optional<std::string> why_not_startable_script(std::string_view head) {
  // "#!" and the interpreter's path up to a blank or the end of the first line.
  std::string_view line = head.substr(2, head.find('\n') - 2);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  const std::string interpreter(line.substr(0, line.find_first_of(" \t")));
  if (interpreter.empty()) return "it is a script that names no interpreter";
  return why_not_runnable(interpreter, "interpreter");
}

template <class Ehdr, class Phdr>
std::optional<std::string> why_not_startable_elf(int fd, std::uint64_t size) {
  Ehdr eh{};
  if (size < sizeof eh || ::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) {
    return "its ELF header is cut short";
  }
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return "it is an ELF file but not a program";
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phoff > size ||
      (size - eh.e_phoff) / sizeof(Phdr) < eh.e_phnum) {
    return "its ELF program headers are cut short";
  }
  for (std::uint64_t i = 0; i < eh.e_phnum; ++i) {
    Phdr ph{};
    const auto at = static_cast<off_t>(eh.e_phoff + i * sizeof ph);
    if (::pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) {
      return "its ELF program headers are cut short";
    }
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_filesz < 2 || ph.p_filesz > PATH_MAX || ph.p_offset > size ||
        size - ph.p_offset < ph.p_filesz) {
      return "it names its program loader out of bounds";
    }
    std::string loader(ph.p_filesz, '\0');
    if (::pread(fd, loader.data(), loader.size(), static_cast<off_t>(ph.p_offset)) !=
        static_cast<ssize_t>(loader.size())) {
      return "it names its program loader out of bounds";
    }
    loader.resize(std::strlen(loader.c_str()));
    if (loader.empty()) return "it names an empty program loader";
    return why_not_runnable(loader, "program loader");
  }
  return std::nullopt;
}

// Why this machine cannot start the program in `fd` (of `size` bytes), or none when it can: an
// ELF program of this machine's kind whose loader is there, or a script whose interpreter is.
std::optional<std::string> why_not_startable(int fd, std::uint64_t size) {
  char head[256];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0) return fmt::format("it cannot be read ({})", errno_text(errno));
  const std::string_view start(head, static_cast<std::size_t>(n));
  if (start.starts_with("#!")) return why_not_startable_script(start);
  if (!start.starts_with(ELFMAG)) return "it is neither an ELF program nor a script";
  const auto own = own_elf_identity();
  if (!own) return "this program's own kind of machine cannot be read";
  if (start.size() < EI_NIDENT + 4) return "its ELF header is cut short";
  std::uint16_t machine = 0;
  std::memcpy(&machine, head + EI_NIDENT + 2, sizeof machine);
  if (static_cast<unsigned char>(head[EI_CLASS]) != own->elf_class ||
      static_cast<unsigned char>(head[EI_DATA]) != own->data || machine != own->machine) {
    return "it is an ELF program for another kind of machine";
  }
  if (own->elf_class == ELFCLASS64) return why_not_startable_elf<Elf64_Ehdr, Elf64_Phdr>(fd, size);
  return why_not_startable_elf<Elf32_Ehdr, Elf32_Phdr>(fd, size);
}

// What can be known before the update takes the executable's name: it is a regular file of the
// size downloaded, and this machine can start it.
std::expected<void, std::string> check_before_swap(const UpdateFile& update) {
  Fd fd(::open(update.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(fmt::format("the downloaded update {} cannot be opened: {}",
                                       update.path().string(), errno_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != update.size()) {
    return std::unexpected(
        fmt::format("the downloaded update {} is no longer the file of {} bytes that was verified",
                    update.path().string(), update.size()));
  }
  if (auto why = why_not_startable(fd.get(), update.size())) {
    return std::unexpected(
        fmt::format("the update is not a program this machine can start: {}", *why));
  }
  return {};
}

// Verifies the signature over the file's bytes, mapped rather than read into memory.
std::expected<std::string, std::string> verify_file(const minisign::PublicKey& key,
                                                    const std::string& signature, int fd,
                                                    std::uint64_t size) {
  if (size == 0) return minisign::verify(key, signature, {});
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    return std::unexpected(
        fmt::format("could not read the downloaded update: {}", errno_text(errno)));
  }
  auto trusted =
      minisign::verify(key, signature, std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  return trusted;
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
    std::string joined;
    for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return std::unexpected(fmt::format("the update feed could not be read: {}", joined));
  }

  std::expected<UpdateFile, std::string> download(const UpdateOffer& offer,
                                                  const ChunkCallback& on_chunk) override {
    auto exe = target_executable(settings_);
    if (!exe) return std::unexpected(exe.error());
    const fs::path dir = exe->parent_path();
    const fs::path temp = dir / fmt::format("{}{}", download_prefix(*exe), ::getpid());
    Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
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

    auto trusted = verify_file(key_, offer.signature, fd.get(), received);
    if (!trusted) return std::unexpected(trusted.error());
    if (!minisign::names_version(*trusted, offer.version)) {
      return std::unexpected(fmt::format(
          "update signature: the signed comment does not name version {}", offer.version));
    }
    if (const int err = fd.reset(); err != 0) {
      return std::unexpected(
          fmt::format("could not flush the update into {}: {}", dir.string(), errno_text(err)));
    }
    pending.release();
    return UpdateFile(temp, received);
  }

  std::expected<void, std::string> install(const UpdateOffer&, UpdateFile& update) override {
    auto target = target_executable(settings_);
    if (!target) return std::unexpected(target.error());
    const fs::path exe = *target;
    const fs::path dir = exe.parent_path();
    const fs::path kept = kept_path(exe);

    if (auto checked = check_before_swap(update); !checked) return checked;

    // The running executable stays beside the update under a second name until the new one has
    // started; the executable's own name holds a whole program at every moment.
    if (::link(exe.c_str(), kept.c_str()) != 0) {
      return std::unexpected(fmt::format("could not keep the running program as {}: {}",
                                         kept.string(), errno_text(errno)));
    }
    (void)files::sync_folder(dir);
    if (::rename(update.path().c_str(), exe.c_str()) != 0) {
      const int err = errno;
      ::unlink(kept.c_str());
      return std::unexpected(fmt::format("could not put the update in place of {}: {}",
                                         exe.string(), errno_text(err)));
    }
    update.release();
    (void)files::sync_folder(dir);

    // The new program takes this process's place with the same arguments.
    if (settings_.before_exit) settings_.before_exit();
    std::vector<std::string> args = settings_.args;
    if (args.empty()) args.emplace_back();
    args.front() = exe.string();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    const int start_err = errno;

    // It did not start: the kept executable takes its name back.
    if (::rename(kept.c_str(), exe.c_str()) != 0) {
      return std::unexpected(fmt::format(
          "could not start the updated Manager: {}; the previous program could not be put back "
          "({}) and is kept as {}",
          errno_text(start_err), errno_text(errno), kept.string()));
    }
    (void)files::sync_folder(dir);
    return std::unexpected(
        fmt::format("could not start the updated Manager: {}; the previous program was put back",
                    errno_text(start_err)));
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
    : path_(std::exchange(other.path_, {})), size_(other.size_) {}

UpdateFile& UpdateFile::operator=(UpdateFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    size_ = other.size_;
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

std::expected<void, std::string> finish_previous_update(const UpdaterSettings& settings) {
  auto exe = target_executable(settings);
  if (!exe) return std::unexpected(exe.error());
  std::vector<std::string> failures;
  const auto remove = [&failures](const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      failures.push_back(fmt::format("{}: {}", path.string(), errno_text(errno)));
    }
  };
  // This program has started, so the one it replaced is no longer needed.
  remove(kept_path(*exe));
  // Only one instance of the program runs, so a download beside it is one a crash left.
  const std::string prefix = download_prefix(*exe);
  std::error_code ec;
  for (fs::directory_iterator it(exe->parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) remove(it->path());
  }
  if (failures.empty()) return {};
  std::string joined;
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return std::unexpected(fmt::format("could not remove what an update left: {}", joined));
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
