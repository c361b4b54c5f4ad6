#pragma once
// The updater facility: asks the update feed whether a release newer than the running program is
// offered, downloads it with a progress callback per received piece, verifies its signature
// against the built-in public key, and installs it, which ends the program.
//
// The feed is asked at its endpoints in order; the next endpoint is asked only when one fails
// (cannot be reached, does not answer 200, or sends a document that does not read). The document:
//   {"version": "<semantic version>", "notes": "...", "pub_date": "<RFC 3339>",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64>"}}}
// read strictly (a key given twice, a wrong type or trailing text refuses it). An update is
// offered only when its version is above the running one by semantic-version precedence and the
// document has an entry for this machine's platform; otherwise there is none.
//
// The signature is a minisign signature file (Base64 in the feed) over the update's bytes. Its
// trusted comment must name the offered version ("version:0.2.42"), because the feed itself is
// not signed: an older signed build cannot be passed off as a newer one. Every signature failure
// says "signature" in its text.
//
// The download streams into a file beside the executable it is to replace (a hidden temporary
// name that carries the process's id, mode 0755, flushed), never into memory; a failed download or
// signature removes it. The verified file stays open from its check to its start: what is checked,
// renamed and started is the file whose signature verified, and the signature is checked by
// reading the file, never from a mapping that a file shrinking meanwhile would turn into a fault.
//
// Installing on Linux: the update is the new program's executable. Before anything changes it
// must be a regular file of the downloaded size that this machine can start: an ELF program of
// this machine's class, byte order and architecture whose program loader is there and finds every
// shared library and symbol version the program needs, or a script ("#!") whose interpreter is
// there (platform/linux/program_check.hpp). The update and the running executable then trade
// names in one step and the running one moves on to ".<name>.old" (where the file system cannot
// trade names, a second link keeps it before the update is renamed over the executable), and the
// update is started again with the same arguments in place of this process. Should the start
// fail, the kept executable is renamed back, so the executable is byte for byte the one that ran;
// the program that starts removes the kept one (`finish_previous_update`). At every moment the
// executable's name holds a whole program. A folder the program cannot write (a copy installed by
// the system's package manager) is refused before anything is downloaded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace vm::shop {
class TrustStore;
}

namespace vm::platform {

// What the facility is prepared from.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // asked in this order
  std::string public_key;              // Base64 of the minisign public-key file
  std::string current_version;         // the running program's version
  std::string platform = "linux-x86_64";
  std::filesystem::path extra_ca_file;  // one more trusted CA (demo and tests), or empty
  // The store the shop's clients share (loaded with the same `extra_ca_file`); none: every
  // prepared updater loads its own.
  std::shared_ptr<const shop::TrustStore> trust_store;
  // "HOST:PORT:ADDRESS:PORT" routes for the requests (the demo's download host), or none.
  std::vector<std::string> connect_to;
  // Limits of the feed and download requests: connecting, the wait for the answer head and each
  // later wait for more of the body (an idle limit), and the largest body taken.
  std::chrono::milliseconds connect_limit{20'000};
  std::chrono::milliseconds read_limit{20'000};
  std::uint64_t feed_cap = 1 << 20;
  std::uint64_t download_cap = std::uint64_t{512} << 20;
  // The deadline of a whole answer: its head must come within `answer_limit`, and its body within
  // `answer_limit` again; a download's body has, on top, the time its size takes at
  // `download_floor_rate` bytes per second (the declared size, or what has arrived so far).
  std::chrono::milliseconds answer_limit{20'000};
  std::uint64_t download_floor_rate = 64 * 1024;
  // The executable an install replaces (empty: none is known, and installs are refused), resolved
  // once when the program starts (`own_executable`): once an install has moved files, the name
  // the system shows for a running program's file is no longer its path. And the arguments it is
  // started again with (the program path first; it is replaced by `executable`).
  std::filesystem::path executable;
  std::vector<std::string> args;
  // Whether the install trades the update's and the executable's names in one step where the
  // file system can; false always keeps the running executable by a second link (tests use it
  // to take the way of file systems that cannot).
  bool trade_names = true;
  // The shell's own clean-up, run once the new executable is in place and before it starts. The
  // start may still fail, and the program then runs on: it must leave the program able to.
  std::function<void()> before_exit;
};

// A release the feed offers.
struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// A verified update in its file beside the executable it is to replace, kept open for reading.
// Dropping it removes the file, unless an install has put it in place.
class UpdateFile {
 public:
  UpdateFile() = default;
  UpdateFile(std::filesystem::path path, std::uint64_t size, UniqueFd file = UniqueFd())
      : path_(std::move(path)), size_(size), file_(std::move(file)) {}
  UpdateFile(UpdateFile&& other) noexcept;
  UpdateFile& operator=(UpdateFile&& other) noexcept;
  UpdateFile(const UpdateFile&) = delete;
  UpdateFile& operator=(const UpdateFile&) = delete;
  ~UpdateFile();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // The verified file, open for reading (-1 when none is kept).
  int fd() const { return file_.get(); }
  // The file's name is no longer this one's to remove (it has taken the executable's name).
  void release() { path_.clear(); }

 private:
  void remove();
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  UniqueFd file_;
};

class Updater {
 public:
  virtual ~Updater() = default;

  // None when nothing newer is offered for this platform; the error's text otherwise. `cancel`,
  // when set, abandons the requests.
  virtual std::expected<std::optional<UpdateOffer>, std::string> check(
      const std::atomic<bool>* cancel = nullptr) = 0;

  // Called for every received piece: its length and the size the answer declares (none when it
  // declares none).
  using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

  // The update in its file, only once its signature verified; nothing of a failed download
  // remains.
  virtual std::expected<UpdateFile, std::string> download(const UpdateOffer& offer,
                                                          const ChunkCallback& on_chunk) = 0;

  // Installs the update and ends the program by starting the new one in its place; returns only
  // with the error's text (or, for a facility that cannot end the program, with success). After
  // a failure the program's executable is the one that was there.
  virtual std::expected<void, std::string> install(const UpdateOffer& offer,
                                                   UpdateFile& update) = 0;
};

// Prepares the facility; fails when the settings cannot serve (no endpoint, a public key that
// does not read, a CA file that does not load).
std::expected<std::unique_ptr<Updater>, std::string> prepare_updater(
    const UpdaterSettings& settings);

// This process's own executable, for `UpdaterSettings::executable`, read when the program starts.
std::expected<std::filesystem::path, std::string> own_executable();

// Called by the program once it has started as the one running instance: removes what an earlier
// install left beside the executable. Only this user's files, and only what no running install
// still needs: the kept previous executable unless an install holds it, and the downloads of
// processes that have ended (or of this process's predecessor). The error's text when something
// could not be removed.
std::expected<void, std::string> finish_previous_update(const UpdaterSettings& settings);

}  // namespace vm::platform
