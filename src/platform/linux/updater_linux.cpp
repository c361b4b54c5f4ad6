// The updater facility on Linux: the feed and the download over libcurl with the shop client's
// rules, minisign verification with OpenSSL, and the replacement of the program's own executable.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

  std::expected<std::string, std::string> download(const UpdateOffer& offer,
                                                   const ChunkCallback& on_chunk) override {
    std::string bytes;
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
              if (bytes.size() + piece.size() > settings_.download_cap) {
                refusal = fmt::format("the update is larger than {} bytes", settings_.download_cap);
                return false;
              }
              bytes.append(piece);
              if (on_chunk) on_chunk(piece.size(), declared);
              return true;
            },
    };
    const shop::SendResult sent = client_->send(client_->get(offer.url), handler);
    if (refusal) return std::unexpected(*refusal);
    if (sent.error) {
      return std::unexpected(
          fmt::format("network error while downloading the update: {}", *sent.error));
    }
    if (declared && bytes.size() != *declared) {
      return std::unexpected(
          fmt::format("network error: the update download ended after {} of {} bytes", bytes.size(),
                      *declared));
    }
    auto trusted = minisign::verify(key_, offer.signature, bytes);
    if (!trusted) return std::unexpected(trusted.error());
    if (!minisign::names_version(*trusted, offer.version)) {
      return std::unexpected(fmt::format(
          "update signature: the signed comment does not name version {}", offer.version));
    }
    return bytes;
  }

  std::expected<void, std::string> install(const UpdateOffer&, const std::string& bytes) override {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = settings_.executable;
    if (exe.empty()) {
      exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec)
        return std::unexpected(
            fmt::format("could not find the Manager's own executable: {}", ec.message()));
    }
    const fs::path dir = exe.parent_path();
    const fs::path temp = dir / fmt::format(".{}.update-{}", exe.filename().string(), ::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) {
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
    const auto abandon = [&](std::string_view what, int err) {
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(fmt::format("could not {} the update: {}", what, errno_text(err)));
    };
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return abandon("write", errno);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0755) != 0) return abandon("mark executable", errno);
    if (::fsync(fd) != 0) return abandon("flush", errno);
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return std::unexpected(fmt::format("could not flush the update: {}", errno_text(err)));
    }
    if (::rename(temp.c_str(), exe.c_str()) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return std::unexpected(fmt::format("could not put the update in place of {}: {}",
                                         exe.string(), errno_text(err)));
    }
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }

    // The new program takes this process's place with the same arguments.
    if (settings_.before_exit) settings_.before_exit();
    std::vector<std::string> args = settings_.args;
    if (args.empty()) args.emplace_back();
    args.front() = exe.string();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    return std::unexpected(
        fmt::format("could not start the updated Manager: {}", errno_text(errno)));
  }

 private:
  std::expected<std::optional<UpdateOffer>, std::string> ask(const std::string& endpoint,
                                                             const std::atomic<bool>* cancel) {
    const shop::Exchange got =
        client_->fetch(client_->get(endpoint), static_cast<std::size_t>(settings_.feed_cap),
                       shop::SendOptions{.cancel = cancel, .head_limit = {}, .body_limit = {}});
    if (!got.head || got.error) {
      return std::unexpected(
          fmt::format("network error at {}: {}", endpoint, got.error.value_or("no answer")));
    }
    if (got.head->status != 200) {
      return std::unexpected(fmt::format("{} answered status {}", endpoint, got.head->status));
    }
    auto doc = json::read_text<FeedDocument>(got.body);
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
