/*
 * Downloads one shop file, checks it against the published SHA-256 and installs it, either by
 * running a setup program or by unpacking a zip into the simulator's folder.
 * `download_product_file` builds the request and passes a `BodySink` to the client as stream
 * handlers. The sink checks the answer head, opens the ".part" file and hands each body piece to a
 * `ChunkWriter`, whose own thread feeds the digest and the file in order. Once the transfer ends,
 * the writer is drained, the file is closed, the length and digest are checked, and the ".part"
 * file is renamed to its final name. Until that rename, any failure deletes it. The free text
 * helpers build and clean the file names, including one taken from a Content-Disposition header.
 */
#include "install/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/unix_time.hpp"
#include "base/utf8.hpp"
#include "install/install_core.hpp"
#include "install/locations.hpp"
#include "install/progress.hpp"
#include "install/run.hpp"
#include "install/sims.hpp"
#include "install/unpack.hpp"
#include "lib/app.hpp"
#include "shop/client/requests.hpp"

namespace vm::install {
namespace fs = std::filesystem;
namespace {

// Counted in code points by `first_chars`, not in bytes, so the byte length of a name can be
// larger.
constexpr std::size_t kMaxNameChars = 120;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only meaningful for characters that pass `is_hex_digit`; anything else falls through to the last
// line. For example 'F' gives 15 and '7' gives 7.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The first `n` characters (code points) of a valid UTF-8 text; all of it when shorter.
std::string first_chars(std::string_view text, std::size_t n) {
  // `i` is a byte offset and `k` counts characters. A byte that does not decode advances by one
  // and still counts as a character. For example "héllo" with n = 2 stops at i = 3 and gives "hé".
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) {
    const auto cp = decode_utf8_at(text, i);
    i += cp ? cp->length : 1;
  }
  return std::string(text.substr(0, i));
}

// Characters a file name cannot hold on Windows, C0 and C1 controls included.
bool is_replaced_name_char(std::uint32_t cp) {
  // C0 controls are below 0x20; DEL is 0x7f and the C1 controls are 0x80 to 0x9f.
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  switch (cp) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

// The bidirectional controls (ALM, LRM, RLM, LRE to RLO, LRI to PDI): they can make a name read
// backwards on screen ("setup\u202Eexe.zip" shows as "setuppiz.exe"), so no name keeps them.
bool is_bidi_control(std::uint32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// ---- the streamed body ------------------------------------------------------------------------

struct DigestFree {
  // Lets `DigestPtr` release the OpenSSL context with `EVP_MD_CTX_free`.
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using DigestPtr = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// `write` may take fewer bytes than asked, so the loop writes the rest. A signal interruption
// (EINTR) is retried, and any other error ends the loop with the system's text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The bytes of a download go to the ".part" file and the digest on a thread of their own, so
// that the transfer thread only receives: it hands over chunks of about kChunkSize bytes, at
// most kMaxQueuedChunks of them waiting at a time.
class ChunkWriter {
 public:
  // A chunk is handed over once it holds at least this much. A piece is never split, so a chunk
  // can be larger: 100 KiB already filled plus a 64 KiB piece goes as one 164 KiB chunk.
  static constexpr std::size_t kChunkSize = 128 * 1024;
  // This caps the queue and also the pool of spare buffers. The transfer thread blocks in
  // `hand_over` while this many chunks are waiting.
  static constexpr std::size_t kMaxQueuedChunks = 8;

  // The thread starts in the initializer list. `thread_` is declared last, so every member that
  // `run` touches is already constructed. `part_` is kept as a reference, so the path must outlive
  // the writer.
  ChunkWriter(int fd, EVP_MD_CTX* digest, const fs::path& part)
      : fd_(fd), digest_(digest), part_(part), thread_([this] { run(); }) {}
  // Joining here means the thread never outlives the fd and digest it was given.
  ~ChunkWriter() { abort(); }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Adds a piece of the body; false once the writer has failed (see `failure`).
  bool add(std::string_view piece) {
    // A reused spare keeps its capacity, so this reserve only allocates for a fresh string.
    if (current_.capacity() < kChunkSize) current_.reserve(kChunkSize);
    current_.append(piece);
    if (current_.size() >= kChunkSize) return hand_over();
    // Below the threshold the piece is only buffered. A failure the thread has already hit is
    // still reported now rather than at the next hand-over.
    return !failed_.load();
  }

  // Writes what is left and waits for the thread; the error is the writer's first failure.
  std::expected<void, std::string> finish() {
    // The result is ignored because any failure is in `failure_`, which is read after the join.
    if (!current_.empty()) (void)hand_over();
    {
      std::lock_guard lock(mutex_);
      // With the queue drained and `closed_` set, `run` returns, so every chunk still queued is
      // written before the join completes.
      closed_ = true;
    }
    changed_.notify_all();
    // After the join, `failure_` can be read without the lock.
    if (thread_.joinable()) thread_.join();
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  // Stops the thread without writing what still waits.
  void abort() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      // `aborted_` makes `run` return at its next check even if chunks are queued. A chunk already
      // being written finishes first.
      aborted_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Set once `add` or `finish` has answered false or an error.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  bool hand_over() {
    std::unique_lock lock(mutex_);
    // Waking on `failed_` as well keeps the transfer thread from waiting forever on a full queue
    // after the writer thread has stopped.
    changed_.wait(lock, [&] { return queue_.size() < kMaxQueuedChunks || failed_.load(); });
    if (failed_.load()) return false;
    queue_.push_back(std::move(current_));
    // A spare buffer is taken when one exists, keeping its allocation; `clear` then drops its old
    // bytes.
    current_ = spare_.empty() ? std::string() : std::move(spare_.back());
    if (!spare_.empty()) spare_.pop_back();
    current_.clear();
    lock.unlock();
    // Wakes the writer thread if it waits for a non-empty queue.
    changed_.notify_all();
    return true;
  }

  // The lock is held only around the queue. Digesting and writing happen unlocked, so the transfer
  // thread can keep queueing meanwhile. A single thread taking chunks from the front keeps the
  // bytes in order for both the digest and the file.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
      // Past the wait, an empty queue means `closed_` is set. In the abort case, chunks still
      // queued are dropped unwritten.
      if (aborted_ || queue_.empty()) return;
      std::string chunk = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // Lets a `hand_over` that is blocked on a full queue go on.
      changed_.notify_all();
      std::optional<std::string> failed;
      if (EVP_DigestUpdate(digest_, chunk.data(), chunk.size()) != 1) {
        failed = "could not compute the SHA-256 of the download";
      } else if (auto written = write_all(fd_, chunk); !written) {
        failed = fmt::format("could not write {}: {}", display_path(part_), written.error());
      }
      lock.lock();
      // After a failure the thread stops and no later chunk is written; `hand_over` then answers
      // false.
      if (failed) {
        failure_ = std::move(failed);
        failed_ = true;
        changed_.notify_all();
        return;
      }
      // At most kMaxQueuedChunks buffers are kept for reuse; others are freed here.
      if (spare_.size() < kMaxQueuedChunks) spare_.push_back(std::move(chunk));
    }
  }

  int fd_;
  EVP_MD_CTX* digest_;
  const fs::path& part_;
  std::string current_;  // the transfer thread's chunk being filled
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;  // emptied chunks, for reuse
  bool closed_ = false;
  bool aborted_ = false;
  // Atomic because `add` reads it without the lock.
  std::atomic<bool> failed_{false};
  std::optional<std::string> failure_;  // written by the thread before failed_ is set
  std::thread thread_;
};

// One download in flight: the ".part" file, the running digest and the progress events.
class BodySink {
 public:
  // The throttle is started again in `on_head`, so events are timed from the head.
  BodySink(const InstallContext& ctx, std::string_view slug, const shop::DownloadRef& download,
           fs::path part)
      : ctx_(ctx),
        slug_(slug),
        download_(download),
        part_(std::move(part)),
        throttle_(ProgressThrottle::Clock::now()) {}

  // A download that did not reach its final name (an early return, an exception from the
  // client or a handler) leaves no ".part" behind.
  ~BodySink() {
    // The writer thread is joined before the fd is closed or the file removed, so it never writes
    // to a closed or deleted file.
    writer_.reset();
    // Once placed, the file must stay; only a still-open fd is closed.
    if (placed_) {
      if (fd_ >= 0) ::close(fd_);
    } else {
      discard();
    }
  }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // The answer head: the status decides, then the length, the name and the ".part" file.
  bool on_head(const shop::AnswerHead& head) {
    // Set before the status check, so the caller reports "interrupted" rather than "failed" even
    // for a rejected head.
    head_seen_ = true;
    if (head.status == 404) {
      return stop(
          "the download link has expired or the file is no longer available; refresh your "
          "library and try again");
    }
    if (head.status == 401)
      return stop("the shop no longer accepts this PC's sign-in; sign in again");
    // Each `stop` answers false and leaves its text in `failure_`, which `download_product_file`
    // returns first.
    if (head.status < 200 || head.status > 299) {
      return stop(
          fmt::format("download failed: the server answered {}", status_with_reason(head.status)));
    }
    length_ = head.content_length();
    // The cap on the body size; see `download_body_limit`.
    limit_ = download_body_limit(length_, download_.size);
    // A header value with non-ASCII or control bytes is not parsed, so no name is taken and the
    // default extension is used later.
    if (auto disposition = head.header("content-disposition");
        disposition && is_plain_header_value(*disposition)) {
      disposition_name_ = sanitize_disposition_name(content_disposition_filename(*disposition));
    }
    const fs::path folder = part_.parent_path();
    if (auto made = files::create_private_dirs(folder); !made) {
      return stop(fmt::format("could not create {}: {}", display_path(folder), made.error()));
    }
    // O_TRUNC discards a ".part" left by an earlier attempt. O_NOFOLLOW refuses a symbolic link in
    // the last path part.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      return stop(
          fmt::format("could not create {}: {}", display_path(part_), files::os_error_text(errno)));
    }
    // Set only after the open succeeded, so `discard` deletes only a file this sink opened.
    part_created_ = true;
    digest_.reset(EVP_MD_CTX_new());
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
      return stop("could not start the SHA-256 of the download");
    }
    // The writer borrows the fd and the digest. Both outlive it, because `drain`, `discard` and
    // the destructor reset `writer_` first.
    writer_ = std::make_unique<ChunkWriter>(fd_, digest_.get(), part_);
    throttle_ = ProgressThrottle(ProgressThrottle::Clock::now());
    return true;
  }

  // One piece of the body: digest, disk, count, and an event at most every 100 ms.
  bool on_data(std::string_view piece) {
    // A cancel sets no `failure_`, so the caller answers "cancelled".
    if (ctx_.cancel && ctx_.cancel->load()) {
      cancelled_ = true;
      return false;
    }
    // The digest decides what is installed; this only stops a runaway body before it fills
    // the disk (`bytes_` never passes `limit_`).
    if (piece.size() > limit_ - bytes_) {
      if (length_) {
        return stop(fmt::format(
            "the download is longer than the server said it would be ({} bytes), so it was "
            "discarded",
            *length_));
      }
      return stop(fmt::format(
          "the download is far larger than the shop said it would be ({} bytes), so it was "
          "discarded",
          download_.size));
    }
    // The digest and the disk take the piece on the writer's thread.
    if (!writer_->add(piece)) return stop(*writer_->failure());
    // Counts bytes handed to the writer, not bytes already on disk.
    bytes_ += piece.size();
    if (throttle_.due(ProgressThrottle::Clock::now())) emit_downloading();
    return true;
  }

  // Waits until every byte is in the digest and the file: the writer's error text.
  std::expected<void, std::string> drain() {
    // Without a writer there is nothing to wait for.
    if (!writer_) return {};
    auto done = writer_->finish();
    // Dropping the writer here keeps `discard` and the destructor from joining a second time.
    writer_.reset();
    return done;
  }

  // Closes the file; the error is the system's text.
  std::expected<void, std::string> finish_file() {
    // `fd_` is cleared before `close`, so a failed close is never retried by `discard` or the
    // destructor.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(files::os_error_text(errno));
    return {};
  }

  // The ".part" file now carries its final name: nothing is left to delete.
  void placed() { placed_ = true; }

  // Closes and deletes the ".part" file of this download (never one it did not create).
  void discard() {
    // The writer stops first so that nothing writes to the fd while it is closed and the file
    // removed.
    writer_.reset();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (part_created_) {
      std::error_code ec;
      // A removal error is ignored.
      fs::remove(part_, ec);
    }
  }

  // This finalizes the digest, so it is called once, after `drain`; before that the writer thread
  // still updates the same context. On failure it answers an empty text, which never equals a
  // 64-digit expected digest.
  std::string digest_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(digest_.get(), md.data(), &len) != 1) return {};
    return hex_lower(std::span<const std::uint8_t>(md.data(), len));
  }

  // The total shown is the Content-Length when the server sent one, else the shop's published
  // size.
  void emit_downloading() {
    emit_install_progress(ctx_.app, InstallProgress{std::string(slug_),
                                                    std::string(kStageDownloading),
                                                    bytes_,
                                                    length_ ? *length_ : download_.size,
                                                    {}});
  }

  const std::optional<std::string>& failure() const { return failure_; }
  bool cancelled() const { return cancelled_; }
  bool head_seen() const { return head_seen_; }
  std::optional<std::uint64_t> length() const { return length_; }
  std::uint64_t bytes() const { return bytes_; }
  const std::optional<std::string>& disposition_name() const { return disposition_name_; }

 private:
  // Records the reason and answers false, the value the stream handlers return.
  bool stop(std::string why) {
    failure_ = std::move(why);
    return false;
  }

  // `ctx_`, `slug_` and `download_` refer to the caller's objects, which must outlive the sink.
  const InstallContext& ctx_;
  std::string_view slug_;
  const shop::DownloadRef& download_;
  fs::path part_;
  int fd_ = -1;
  bool part_created_ = false;
  bool placed_ = false;
  bool head_seen_ = false;
  bool cancelled_ = false;
  DigestPtr digest_;
  std::unique_ptr<ChunkWriter> writer_;  // from the head on; before the digest goes
  std::optional<std::uint64_t> length_;
  std::optional<std::string> disposition_name_;
  std::optional<std::string> failure_;
  std::uint64_t bytes_ = 0;
  // Stays 0 until `on_head` sets it, so any non-empty piece before a head stops the download.
  std::uint64_t limit_ = 0;
  ProgressThrottle throttle_;
};

std::string job_failure(std::exception_ptr failure) {
  return describe_job_failure(std::move(failure));
}

}  // namespace

// ---- text rules -------------------------------------------------------------------------------

fs::path downloads_dir() {
  return data_dir() / "downloads";
}

// The character right after the shop's text must be '/'. A longer host that only begins with the
// shop's text, or the shop URL alone, does not count, and an empty shop URL matches nothing.
bool is_under_shop_origin(std::string_view url, std::string_view shop_url) {
  return !shop_url.empty() && url.size() > shop_url.size() && url.starts_with(shop_url) &&
         url[shop_url.size()] == '/';
}

std::string address_for_log(std::string_view url) {
  // Everything from the first '?' or '#' on is left out of logs.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::optional<std::string> expected_sha256(std::string_view published) {
  std::string digest(trim_white_space(published));
  // Surrounding white space is allowed, but the rest must be exactly 64 hex digits of either case.
  // It is lowercased so it compares equal to `hex_lower` output.
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex_digit)) {
    return std::nullopt;
  }
  return ascii_lower(digest);
}

// Splits on ';' into trimmed pieces and prefers the first `filename*=` piece over `filename=`. For
// example `attachment; filename*=UTF-8''a%20b.zip` drops everything up to the last '' and decodes
// "a%20b.zip" to "a b.zip". Parameter names are matched case-sensitively.
std::optional<std::string> content_disposition_filename(std::string_view value) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t semi = value.find(';', start);
    // For the last piece `semi` is npos, and `substr` takes the rest of the value.
    pieces.push_back(trim_white_space(value.substr(start, semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // Strips every leading and trailing quote, not just one pair; backslash escapes stay as they
  // are.
  auto strip_quotes = [](std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
  };
  for (std::string_view piece : pieces) {
    if (!piece.starts_with("filename*=")) continue;
    std::string_view rest = strip_quotes(piece.substr(10));
    // Without a '' the whole value is percent-decoded.
    if (const auto quotes = rest.rfind("''"); quotes != std::string_view::npos) {
      rest.remove_prefix(quotes + 2);
    }
    std::string bytes;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // A '%' not followed by two hex digits is kept as it is.
      if (rest[i] == '%' && i + 2 < rest.size() && is_hex_digit(rest[i + 1]) &&
          is_hex_digit(rest[i + 2])) {
        bytes.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
        i += 2;
      } else {
        bytes.push_back(rest[i]);
      }
    }
    // The charset is not read. Decoded bytes that are not valid UTF-8 go through `to_valid_utf8`.
    return to_valid_utf8(bytes);
  }
  for (std::string_view piece : pieces) {
    // The first plain `filename=` wins, and its value is not percent-decoded.
    if (piece.starts_with("filename=")) return std::string(strip_quotes(piece.substr(9)));
  }
  return std::nullopt;
}

bool is_plain_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // A single byte outside printable ASCII, tab aside, rejects the whole value.
    return (b >= 32 && b <= 126) || b == '\t';
  });
}

std::string sanitize_download_name(std::string_view text) {
  // Only the text after the last '/' or '\' is kept, so "../x\setup.exe" becomes "setup.exe".
  if (const auto cut = text.find_last_of("/\\"); cut != std::string_view::npos) {
    text.remove_prefix(cut + 1);
  }
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8_at(text, i);
    const std::size_t length = cp ? cp->length : 1;
    // An undecodable byte becomes one '_' per byte.
    if (!cp || is_replaced_name_char(cp->value) || is_bidi_control(cp->value)) {
      replaced.push_back('_');
    } else {
      replaced.append(text.substr(i, length));
    }
    i += length;
  }
  // White space is trimmed after the replacement, then leading dots are dropped, so "...a.zip"
  // gives "a.zip". The result can be empty, as for "...".
  std::string_view name = trim_white_space(replaced);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  return first_chars(name, kMaxNameChars);
}

std::optional<std::string> sanitize_disposition_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return sanitize_download_name(*name);
}

std::string download_stem(std::string_view slug, std::string_view published_sha256) {
  // The hash part is cut from the published text as given, not normalized. For example slug "my
  // plane" gives "my plane-" followed by the first 12 characters.
  return fmt::format("{}-{}", sanitize_download_name(slug), first_chars(published_sha256, 12));
}

std::string final_download_name(std::string_view stem_name,
                                const std::optional<std::string>& disposition_name,
                                std::string_view default_extension) {
  // An empty name, for example one that sanitizing emptied, falls back to the extension.
  if (disposition_name && !disposition_name->empty()) {
    return fmt::format("{}-{}", stem_name, *disposition_name);
  }
  while (!default_extension.empty() && default_extension.front() == '.') {
    default_extension.remove_prefix(1);
  }
  // Leading dots of the extension are removed, so ".zip" and "zip" both give "stem.zip".
  return fmt::format("{}.{}", stem_name, default_extension);
}

std::uint64_t download_body_limit(std::optional<std::uint64_t> content_length,
                                  std::uint64_t published_size) {
  // A Content-Length is the exact limit. Without one, a published size of 1000 allows 2000 +
  // kRunawayAllowance bytes.
  if (content_length) return *content_length;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // When doubling would overflow, there is no cap at all.
  if (published_size > (kMax - kRunawayAllowance) / 2) return kMax;
  return 2 * published_size + kRunawayAllowance;
}

std::string status_with_reason(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Linear search over the table; codes not in it are labelled as unknown.
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

// ---- the pipeline -----------------------------------------------------------------------------

std::expected<DownloadedFile, std::string> download_product_file(
    const InstallContext& ctx, std::string_view slug, const shop::DownloadRef& download,
    const fs::path& stem, std::string_view default_extension,
    const std::optional<fs::path>& part_path) {
  const auto digest = expected_sha256(download.sha256);
  // No request is sent without an expected digest to check against.
  if (!digest) return std::unexpected("the shop gave no usable sha256 for this file");

  shop::HttpRequest request = ctx.download_client.get(download.url);
  // The bearer token is attached only for shop-origin URLs, and only when a token exists.
  if (is_under_shop_origin(download.url, ctx.shop_url) && ctx.token) {
    request = shop::with_bearer(std::move(request), *ctx.token);
  }

  fs::path part = stem;
  part += ".part";
  // A caller's path replaces the default "<stem>.part".
  if (part_path) part = *part_path;
  // The sink lives to the end of the function. Every return before `placed()` deletes its ".part"
  // file, through `discard` or the destructor.
  BodySink sink(ctx, slug, download, part);
  shop::StreamHandler handler;
  handler.on_head = [&](const shop::AnswerHead& head) { return sink.on_head(head); };
  handler.on_data = [&](std::string_view piece) { return sink.on_data(piece); };
  shop::SendOptions options;
  options.cancel = ctx.cancel.get();
  const shop::SendResult sent = ctx.download_client.send(request, handler, options);

  // The sink's own reason comes first as the most specific, then cancellation, then the transport
  // error.
  if (sink.failure()) {
    sink.discard();
    return std::unexpected(*sink.failure());
  }
  if (sink.cancelled() || sent.cancelled) {
    sink.discard();
    return std::unexpected("cancelled");
  }
  if (sent.error) {
    sink.discard();
    if (!sink.head_seen()) return std::unexpected(fmt::format("download failed: {}", *sent.error));
    return std::unexpected(fmt::format("download interrupted: {}", *sent.error));
  }
  // Must come before `finish_file` and `digest_hex`, since the writer thread may still use the fd
  // and the digest.
  if (auto drained = sink.drain(); !drained) {
    sink.discard();
    return std::unexpected(drained.error());
  }
  if (auto closed = sink.finish_file(); !closed) {
    sink.discard();
    return std::unexpected(closed.error());
  }

  // One last event, outside the throttle, shows the final count.
  sink.emit_downloading();
  // Checked only when the server sent a length; without one, only the digest decides.
  if (sink.length() && sink.bytes() != *sink.length()) {
    sink.discard();
    return std::unexpected(
        fmt::format("the download stopped short ({} of {} bytes)", sink.bytes(), *sink.length()));
  }
  const std::string got = sink.digest_hex();
  if (got != *digest) {
    sink.discard();
    log::warn(kDownloadLogTarget, "download {}: sha256 mismatch (expected {}, got {})",
              address_for_log(download.url), *digest, got);
    return std::unexpected(
        "the downloaded file did not match what the shop published, so it was discarded");
  }

  // A stem name that is not valid UTF-8 is replaced by "download".
  const std::string stem_name =
      is_valid_utf8(stem.filename().native()) ? stem.filename().native() : "download";
  const fs::path final_path =
      stem.parent_path() /
      final_download_name(stem_name, sink.disposition_name(), default_extension);
  std::error_code ec;
  // Any file already at the final name is removed first; errors are ignored.
  fs::remove(final_path, ec);
  if (::rename(part.c_str(), final_path.c_str()) != 0) {
    // `errno` is saved before `discard`, whose close and remove calls may change it.
    const int err = errno;
    sink.discard();
    return std::unexpected(
        fmt::format("could not place {}: {}", display_path(final_path), files::os_error_text(err)));
  }
  // From here the destructor only closes the fd and leaves the placed file.
  sink.placed();
  log::info(kDownloadLogTarget, "download {}: {} bytes, verified, {}",
            address_for_log(download.url), sink.bytes(), display_path(final_path));
  return DownloadedFile{final_path, sink.disposition_name(), sink.bytes()};
}

std::expected<InstalledProduct, std::string> install_shop_download(
    const std::optional<std::string>& sim, const InstallContext& ctx, const shop::LibraryItem& item,
    const shop::DownloadRef& download) {
  const std::string& slug = item.product.slug;

  // 1: what kind of file, and for a zip where it goes.
  std::optional<InstallTarget> target;
  // A zip needs a simulator and a resolved target, an installer needs neither, and any other kind
  // is refused.
  if (download.kind == "zip") {
    if (!sim) return std::unexpected("choose a simulator to install for");
    auto resolved = resolve_install_target(item.product, *sim);
    if (!resolved) return std::unexpected(resolved.error());
    target = std::move(*resolved);
  } else if (download.kind != "installer") {
    return std::unexpected(fmt::format(
        "the shop published a file of a kind this Manager does not install ({})", download.kind));
  }

  // 2: the token goes only to the shop's own addresses.
  if (!is_under_shop_origin(download.url, ctx.shop_url)) {
    // Only a warning: the download still goes ahead, and `download_product_file` attaches no token
    // to such a URL.
    log::warn(kInstallLogTarget, "install {}: download link is off the shop's origin ({})", slug,
              address_for_log(download.url));
  }

  // 3-14: the download.
  emit_install_progress(ctx.app, InstallProgress{slug, std::string(kStageDownloading), 0,
                                                 download.size, std::nullopt});
  const fs::path stem = downloads_dir() / download_stem(slug, download.sha256);
  // The kind decides the fallback extension when the server names no file.
  const std::string_view extension = target ? "zip" : "exe";
  auto file = download_product_file(ctx, slug, download, stem, extension);
  if (!file) return std::unexpected(file.error());

  // 15-16.
  emit_install_progress(ctx.app, InstallProgress{slug, std::string(kStageVerifying), file->bytes,
                                                 file->bytes, std::nullopt});
  // Without a product version, the first 8 characters of the published sha256 serve as one.
  const std::string version =
      item.product.version ? *item.product.version : first_chars(download.sha256, 8);
  const std::uint64_t installed_at = unix_now();

  // 18: a setup program runs.
  if (!target) {
    // The downloaded file is left for `run_setup_install`; it is not removed here.
    return run_setup_install(ctx, item, download, *file, version, installed_at);
  }

  // 17: a zip is placed into the simulator's folder.
  const std::string target_text = display_path(target->folder);
  emit_install_progress(
      ctx.app, InstallProgress{slug, std::string(kStageUnpacking), 0, std::nullopt, target_text});
  App& app = ctx.app;
  // Captures `app` and `slug` by reference; they stay valid for the blocking unpack below.
  const UnpackProgress progress = [&app, &slug](std::uint64_t handled, std::uint64_t total) {
    emit_install_progress(
        app, InstallProgress{slug, std::string(kStageUnpacking), handled, total, std::nullopt});
  };
  // The record goes into the placement journal, so that a placement interrupted after its last
  // move is still recorded by the next start.
  InstalledProduct record;
  record.slug = slug;
  record.version = version;
  record.kind = "zip";
  record.sim = sim;
  record.target = target_text;
  // The path text names the folder, with the target's description in parentheses.
  record.path = fmt::format("{} ({})", target_text, target->what);
  record.sha256 = download.sha256;
  record.installed_at = installed_at;
  std::expected<UnpackResult, std::string> unpacked;
  try {
    // The job runs to its end inside `blocking`; an exception it throws becomes the error text.
    unpacked = app.runtime().blocking([&] {
      return unpack_zip_job(file->path, target->folder, slug, *ctx.cancel, progress, real_fs_ops(),
                            record);
    });
  } catch (...) {
    return std::unexpected(job_failure(std::current_exception()));
  }
  if (!unpacked) return std::unexpected(unpacked.error());
  std::error_code ec;
  // The zip is removed only after a successful unpack, so a failed one leaves it in place; removal
  // errors are ignored.
  fs::remove(file->path, ec);
  // Which files were placed comes from the unpack result.
  record.placed = unpacked->placed;
  log::info(kInstallLogTarget, "install {}: {} version {} ({})", slug, record.kind, record.version,
            record.path);
  return record;
}

}  // namespace vm::install
