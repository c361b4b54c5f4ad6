/*
 * Encrypts and decrypts byte strings for the current user with AES-256-GCM under one 32-byte key,
 * which is kept in its own file inside a private key folder. protect first makes the folder and
 * checks that it is closed to others. It then reads the key, and on first use create_key makes
 * one; concurrent first uses all agree on a single key because the final link refuses an existing
 * name. Each blob is a version byte, a 12-byte random nonce, the ciphertext and a 16-byte tag, and
 * the version byte and the caller's entropy are authenticated as associated data. unprotect only
 * reads the key and never creates it, so it can open data only after some protect call has placed
 * a key.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <utility>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/data_protection.hpp"
#include "platform/environment.hpp"

namespace vm::platform {
namespace fs = std::filesystem;
namespace {

// Written as the first byte of every blob and also fed first into the associated data, so the tag
// covers it too.
constexpr unsigned char kBlobVersion = 1;
// 32 bytes, the key length AES-256 takes.
constexpr std::size_t kKeyBytes = 32;
// The GCM IV length is set to this explicitly in both protect and unprotect.
constexpr std::size_t kNonceBytes = 12;
// With the version byte and nonce this gives a fixed overhead of 1 + 12 + 16 = 29 bytes per blob,
// so a 5-byte plain text becomes a 34-byte blob.
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kKeyFolderName = "velmora-protect";
constexpr std::string_view kKeyFileName = "key";

// The key in memory; wiped when it goes out of scope.
struct Key {
  // Zero until filled by RAND_bytes in create_key or by read_exactly in read_key.
  std::array<unsigned char, kKeyBytes> bytes{};
  Key() = default;
  // Copies are allowed; each copy wipes its own bytes in its destructor, so returning a Key by
  // value leaves no unwiped copy behind.
  Key(const Key& other) = default;
  Key& operator=(const Key&) = default;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using Unexpected = std::unexpected<std::string>;

std::string os_error(int err) {
  return files::os_error_text(err);
}

// ERR_get_error takes the oldest queued error, and the whole queue is then cleared so a later call
// does not report a stale error; an empty queue gives a fixed text.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  char buf[256] = {};
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Owns a descriptor and closes it on destruction; release hands it back so a caller can close it
// itself and check close's result, as create_key does.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The key folder exists, is a real folder of this user and is closed to everyone else.
std::expected<void, std::string> prepare_key_folder(const fs::path& folder) {
  // Parent folders are made first, so the mkdir below only has to make the last component.
  if (auto parent = files::create_private_dirs(folder.parent_path()); !parent) {
    return Unexpected(fmt::format("could not create the folder {}: {}",
                                  display_path(folder.parent_path()), parent.error()));
  }
  // EEXIST is accepted because an existing folder then goes through the same checks as a fresh
  // one.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Unexpected(fmt::format("could not create the data-protection key folder {}: {}",
                                  display_path(folder), os_error(errno)));
  }
  struct stat st {};
  // lstat rather than stat, so a symbolic link at the folder's name is reported as not a folder
  // instead of being followed.
  if (::lstat(folder.c_str(), &st) != 0) {
    return Unexpected(fmt::format("could not inspect the data-protection key folder {}: {}",
                                  display_path(folder), os_error(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Unexpected(
        fmt::format("the data-protection key folder {} is not a folder", display_path(folder)));
  }
  if (st.st_uid != ::geteuid()) {
    return Unexpected(fmt::format("the data-protection key folder {} belongs to another user",
                                  display_path(folder)));
  }
  // Any group or other permission bit leads to a chmod to 0700; a folder whose mode already has
  // none of those bits, for example 0700 or 0500, is left as it is.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return Unexpected(fmt::format("could not close the data-protection key folder {}: {}",
                                  display_path(folder), os_error(errno)));
  }
  return {};
}

// read may return fewer bytes than asked, so this loops until n bytes have arrived; EINTR restarts
// the read, and end of file before n bytes is an error.
std::expected<void, std::string> read_exactly(int fd, unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Unexpected(os_error(errno));
    }
    if (got == 0) return Unexpected("the file ended early");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// The key in `file`; none when there is no such file.
std::expected<std::optional<Key>, std::string> read_key(const fs::path& file) {
  // O_NOFOLLOW makes open fail on a symbolic link at the key's name, so a link is refused rather
  // than followed.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file counts as "no key"; every other open error is a failure, so protect goes
    // on to create a key only when the file is truly absent.
    if (errno == ENOENT) return std::optional<Key>();
    return Unexpected(fmt::format("could not read the data-protection key {}: {}",
                                  display_path(file), os_error(errno)));
  }
  struct stat st {};
  // fstat on the opened descriptor checks the very file that will be read, not whatever the name
  // might point to later.
  if (::fstat(fd.get(), &st) != 0) {
    return Unexpected(fmt::format("could not read the data-protection key {}: {}",
                                  display_path(file), os_error(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Unexpected(
        fmt::format("the data-protection key {} is not a regular file", display_path(file)));
  }
  if (st.st_uid != ::geteuid()) {
    return Unexpected(
        fmt::format("the data-protection key {} belongs to another user", display_path(file)));
  }
  // Any size other than exactly 32 bytes is refused as damaged, an empty file included.
  if (st.st_size != static_cast<off_t>(kKeyBytes)) {
    return Unexpected(fmt::format("the data-protection key {} is damaged (not {} bytes long)",
                                  display_path(file), kKeyBytes));
  }
  // Loose permission bits are tightened to 0600 in place rather than refused.
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    return Unexpected(fmt::format("could not close the data-protection key {}: {}",
                                  display_path(file), os_error(errno)));
  }
  Key key;
  if (auto read = read_exactly(fd.get(), key.bytes.data(), key.bytes.size()); !read) {
    return Unexpected(fmt::format("could not read the data-protection key {}: {}",
                                  display_path(file), read.error()));
  }
  return std::optional<Key>(key);
}

// fsyncs the folder so that a new link in it is recorded on disk; a failure to open or sync the
// folder is ignored.
void sync_folder(const fs::path& folder) {
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// Makes a fresh key and puts it in place only when no key is there yet: the key is written whole
// to a private temporary file and then linked to its name, which fails when another process or
// thread got there first. Either way the key that is in place afterwards is answered, so every
// concurrent first use ends up with the same key.
std::expected<Key, std::string> create_key(const fs::path& folder, const fs::path& file) {
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return Unexpected(fmt::format("could not make a data-protection key: {}", openssl_error()));
  }
  // mkostemp replaces the six X's inside pattern in place and creates the file exclusively, so
  // afterwards pattern holds the real temporary name.
  std::string pattern = (folder / "key.new-XXXXXX").string();
  FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return Unexpected(fmt::format("could not write a data-protection key in {}: {}",
                                  display_path(folder), os_error(errno)));
  }
  const fs::path temp = pattern;
  // Every failure after the temporary file exists removes it, so no key.new-* file is left behind;
  // the message names the final key path, not the temporary one.
  auto fail = [&](std::string_view what, int err) {
    ::unlink(temp.c_str());
    return Unexpected(fmt::format("could not {} the data-protection key {}: {}", what,
                                  display_path(file), os_error(err)));
  };
  // Sets 0600 explicitly before any key byte is written.
  if (::fchmod(fd.get(), 0600) != 0) return fail("write", errno);
  std::size_t done = 0;
  while (done < key.bytes.size()) {
    const ssize_t n = ::write(fd.get(), key.bytes.data() + done, key.bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The key bytes reach the disk before the name is linked, so the key's name never points at a
  // partly written file.
  if (::fsync(fd.get()) != 0) return fail("write", errno);
  // release hands the descriptor over so that close's own result is checked and the destructor
  // does not close it a second time.
  if (::close(fd.release()) != 0) return fail("write", errno);
  // link, unlike rename, fails with EEXIST instead of replacing a key already in place; that case
  // is not an error, because the key in place is read back below.
  if (::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) return fail("place", errno);
  ::unlink(temp.c_str());
  sync_folder(folder);

  // Reads back whichever key is in place, either this call's own or one that another process or
  // thread linked first; in the second case the key made here is discarded.
  auto in_place = read_key(file);
  if (!in_place) return Unexpected(in_place.error());
  // Reached only when the key file was removed between the link and this read.
  if (!*in_place) {
    return Unexpected(
        fmt::format("the data-protection key {} vanished after it was made", display_path(file)));
  }
  return **in_place;
}

// Owns one cipher context; ctx is null when allocation fails, and both protect and unprotect test
// for that before using it.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// The associated data of a blob: its version byte, then the entropy.
bool add_associated_data(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view entropy) {
  // A null output buffer makes the update call take associated data instead of encrypting or
  // decrypting.
  int len = 0;
  // protect and unprotect both feed the associated data through this function in the same order;
  // any difference between the two makes the tag check fail.
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (update(ctx, nullptr, &len, &kBlobVersion, 1) != 1) return false;
  // With empty entropy the second update is skipped, and the associated data is the version byte
  // alone.
  if (entropy.empty()) return true;
  return update(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(entropy.data()),
                static_cast<int>(entropy.size())) == 1;
}

}  // namespace

DataProtection::DataProtection(fs::path key_folder) : key_folder_(std::move(key_folder)) {}

// The key folder is the per-user default under the XDG config folder.
DataProtection DataProtection::for_current_user() {
  return DataProtection(default_key_folder());
}

fs::path DataProtection::default_key_folder() {
  return xdg_config_folder() / kKeyFolderName;
}

fs::path DataProtection::key_file() const {
  return key_folder_ / kKeyFileName;
}

std::expected<std::string, std::string> DataProtection::protect(std::string_view plain,
                                                                std::string_view entropy) const {
  // Sizes above INT_MAX / 2 are refused before any cast to int, which is the length type the
  // OpenSSL calls below take.
  if (plain.size() > INT_MAX / 2 || entropy.size() > INT_MAX / 2) {
    return Unexpected("the data is too large to protect");
  }
  // The folder is made and checked on every call, before the key is read.
  if (auto folder = prepare_key_folder(key_folder_); !folder) return Unexpected(folder.error());
  auto existing = read_key(key_file());
  if (!existing) return Unexpected(existing.error());
  std::optional<Key> key = std::move(*existing);
  // No key file yet: this protect call creates the key.
  if (!key) {
    auto made = create_key(key_folder_, key_file());
    if (!made) return Unexpected(made.error());
    key = std::move(*made);
  }

  // Layout is [version][12-byte nonce][ciphertext, same length as the plain text][16-byte tag];
  // for example, a 100-byte plain text gives 1 + 12 + 100 + 16 = 129 bytes.
  std::string blob(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kBlobVersion;
  unsigned char* nonce = out + 1;
  unsigned char* cipher = nonce + kNonceBytes;
  // A fresh random nonce for each blob, stored in the blob so that unprotect can read it back.
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) {
    return Unexpected(fmt::format("could not make a nonce: {}", openssl_error()));
  }

  CipherContext c;
  int len = 0;
  int total = 0;
  // The steps are chained with && so the first failing call stops the rest, and the comma
  // expressions record output lengths between calls. GCM writes as many bytes as it reads, so the
  // total must equal the plain size before the tag is written right after the ciphertext.
  const bool ok =
      c.ctx != nullptr &&
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) ==
          1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key->bytes.data(), nonce) == 1 &&
      add_associated_data(c.ctx, true, entropy) &&
      EVP_EncryptUpdate(c.ctx, cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      (total = len, EVP_EncryptFinal_ex(c.ctx, cipher + total, &len) == 1) &&
      (total += len, static_cast<std::size_t>(total) == plain.size()) &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          cipher + plain.size()) == 1;
  if (!ok) return Unexpected(fmt::format("could not protect the data: {}", openssl_error()));
  return blob;
}

std::expected<std::string, std::string> DataProtection::unprotect(std::string_view blob,
                                                                  std::string_view entropy) const {
  // 29 bytes is the least a blob can be: version, nonce and tag around an empty ciphertext, which
  // opens to an empty string.
  if (blob.size() < 1 + kNonceBytes + kTagBytes) {
    return Unexpected("the protected data is too short to be a protected blob");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  // The version is checked before the key is read, so a blob of an unknown format fails without
  // touching the key file.
  if (in[0] != kBlobVersion) {
    return Unexpected(
        fmt::format("the protected data has an unknown format (version {})", unsigned{in[0]}));
  }
  if (blob.size() > INT_MAX / 2 || entropy.size() > INT_MAX / 2) {
    return Unexpected("the protected data is too large");
  }
  // Only reads the key; unprotect never creates one.
  auto key = read_key(key_file());
  if (!key) return Unexpected(key.error());
  if (!*key) {
    return Unexpected(fmt::format("there is no data-protection key for this user ({} is missing)",
                                  display_path(key_file())));
  }

  const unsigned char* nonce = in + 1;
  const unsigned char* cipher = nonce + kNonceBytes;
  // For example, a 129-byte blob gives 129 - 1 - 12 - 16 = 100 bytes of ciphertext and of plain
  // text.
  const std::size_t cipher_size = blob.size() - 1 - kNonceBytes - kTagBytes;
  const unsigned char* tag = cipher + cipher_size;
  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());

  CipherContext c;
  int len = 0;
  // The expected tag is set after the ciphertext has been fed and before the final call, which is
  // where it is compared.
  const bool ready =
      c.ctx != nullptr &&
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) ==
          1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, (*key)->bytes.data(), nonce) == 1 &&
      add_associated_data(c.ctx, false, entropy) &&
      EVP_DecryptUpdate(c.ctx, out, &len, cipher, static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          const_cast<unsigned char*>(tag)) == 1;
  if (!ready) return Unexpected(fmt::format("could not open the data: {}", openssl_error()));
  int final_len = 0;
  // Only the final call checks the tag. On a mismatch the OpenSSL queue is cleared and a single
  // message is answered, and the bytes already decrypted into plain are wiped so that unverified
  // text is neither returned nor left in memory.
  if (EVP_DecryptFinal_ex(c.ctx, out + len, &final_len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return Unexpected(
        "the protected data does not open: it was made with another key or other entropy, or it "
        "is damaged");
  }
  return plain;
}

}  // namespace vm::platform
