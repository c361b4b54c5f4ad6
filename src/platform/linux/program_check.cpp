#include "platform/linux/program_check.hpp"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "platform/piped_run.hpp"

namespace vm::platform {
namespace {

// The most of the loader's output kept from each of its two streams; the rest is read and dropped.
constexpr std::size_t kKeptOutput = 16 * 1024;
// The kernel refuses program headers that take more room than this.
constexpr std::uint64_t kMaxProgramHeaderBytes = 65536;

std::string errno_text(int err) {
  return std::strerror(err);
}

// The ELF identity of this machine's programs, read from this process's own executable.
struct ElfIdentity {
  unsigned char elf_class = 0;
  unsigned char data = 0;
  std::uint16_t machine = 0;
};

std::optional<ElfIdentity> own_elf_identity() {
  UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  unsigned char head[EI_NIDENT + 4];
  if (::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    return std::nullopt;
  }
  ElfIdentity id{head[EI_CLASS], head[EI_DATA], 0};
  // e_machine follows e_type, right after the identity, in the byte order of this machine.
  std::memcpy(&id.machine, head + EI_NIDENT + 2, sizeof id.machine);
  return id;
}

// Reads exactly `length` bytes at `offset`; false when the file has fewer or cannot be read.
bool read_at(int fd, void* into, std::size_t length, std::uint64_t offset) {
  const auto got = files::read_at(fd, into, length, offset);
  return got && *got == length;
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

// ---- the loader's listing ----------------------------------------------------------------------

// What the loader wrote and how it ended.
using Listing = PipedRunResult;

std::expected<Listing, std::string> run_listing(const std::string& loader,
                                                const std::filesystem::path& path,
                                                std::chrono::milliseconds limit) {
  PipedRunSpec spec;
  spec.program = loader;
  spec.arguments = {"--list", path.string()};
  spec.time_limit = limit;
  spec.kept_output = kKeptOutput;
  auto listing = run_with_input(spec, "");
  if (listing) return std::move(*listing);
  if (listing.error().step == PipedRunError::Step::TimedOut) {
    return std::unexpected(
        fmt::format("its program loader {} did not finish listing what it needs in time", loader));
  }
  return std::unexpected(
      fmt::format("its program loader {} could not be run ({})", loader, listing.error().text));
}

// The lines of `text` that say the start would fail: a library that is not found, or a symbol
// version a library does not have.
bool reports_missing(std::string_view line) {
  if (line.find("=> not found") != std::string_view::npos) return true;
  const std::size_t version = line.find("version `");
  return version != std::string_view::npos &&
         line.find("' not found", version) != std::string_view::npos;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Why the loader's listing says the program cannot start, or none.
std::optional<std::string> why_listing_refuses(const Listing& listing, const std::string& loader,
                                               const std::filesystem::path& path) {
  const auto err_lines = lines_of(listing.err);
  const auto out_lines = lines_of(listing.out);
  std::optional<std::string_view> cause;
  for (const auto* lines : {&err_lines, &out_lines}) {
    for (std::string_view line : *lines) {
      if (!cause && reports_missing(line)) cause = line;
    }
  }
  const bool exited_well = listing.signal == 0 && listing.exit_code == 0;
  if (exited_well && !cause) return std::nullopt;
  if (!cause && !err_lines.empty()) cause = err_lines.front();
  if (!cause) {
    if (listing.signal != 0) {
      return fmt::format("its program loader {} ended on signal {} while listing what it needs",
                         loader, listing.signal);
    }
    return fmt::format("its program loader {} refused it (exit code {})", loader,
                       listing.exit_code);
  }
  // The loader names the file first ("<file>: error while loading shared libraries: ...").
  std::string_view text = *cause;
  const std::string named = path.string() + ": ";
  if (text.starts_with(named)) text.remove_prefix(named.size());
  return fmt::format("its program loader refused it: {}", text);
}

// ---- ELF ---------------------------------------------------------------------------------------

// Whether the dynamic section at `dynamic` marks a position-independent program (a static one
// has no loader, yet is a program and not a shared library).
template <class Phdr, class Dyn>
bool marked_as_program(int fd, std::uint64_t size, const Phdr& dynamic) {
  if (dynamic.p_offset > size || size - dynamic.p_offset < dynamic.p_filesz) return false;
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(dynamic.p_filesz, 64 * 1024) / sizeof(Dyn));
  std::vector<Dyn> entries(count);
  if (!read_at(fd, entries.data(), count * sizeof(Dyn), dynamic.p_offset)) return false;
  for (const Dyn& d : entries) {
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE) != 0) return true;
  }
  return false;
}

template <class Ehdr, class Phdr, class Dyn>
std::optional<std::string> why_not_startable_elf(int fd, std::uint64_t size,
                                                 const std::filesystem::path& path,
                                                 std::chrono::milliseconds loader_limit) {
  Ehdr eh{};
  if (size < sizeof eh || !read_at(fd, &eh, sizeof eh, 0)) return "its ELF header is cut short";
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return "it is an ELF file but not a program";
  if (eh.e_phentsize != sizeof(Phdr))
    return "its ELF program headers are not of this machine's size";
  if (eh.e_phnum == 0) return "it has no ELF program headers";
  const std::uint64_t table = std::uint64_t{eh.e_phnum} * sizeof(Phdr);
  if (table > kMaxProgramHeaderBytes) return "it has more ELF program headers than can start";
  if (eh.e_phoff > size || size - eh.e_phoff < table) {
    return "its ELF program headers lie beyond its end";
  }
  std::vector<Phdr> headers(eh.e_phnum);
  if (!read_at(fd, headers.data(), table, eh.e_phoff)) {
    return "its ELF program headers cannot be read";
  }

  const Phdr* interp = nullptr;
  const Phdr* dynamic = nullptr;
  for (const Phdr& ph : headers) {
    if (ph.p_type == PT_INTERP && interp == nullptr) interp = &ph;
    if (ph.p_type == PT_DYNAMIC && dynamic == nullptr) dynamic = &ph;
  }
  if (interp == nullptr) {
    // Without a loader: a static program, or a shared library that would not run.
    if (eh.e_type == ET_DYN &&
        (dynamic == nullptr || !marked_as_program<Phdr, Dyn>(fd, size, *dynamic))) {
      return "it is a shared library, not a program";
    }
    return std::nullopt;
  }
  if (interp->p_filesz < 2 || interp->p_filesz > PATH_MAX || interp->p_offset > size ||
      size - interp->p_offset < interp->p_filesz) {
    return "it names its program loader out of bounds";
  }
  std::string loader(interp->p_filesz, '\0');
  if (!read_at(fd, loader.data(), loader.size(), interp->p_offset)) {
    return "it names its program loader out of bounds";
  }
  if (loader.back() != '\0') return "the name of its program loader is not ended";
  loader.resize(std::strlen(loader.c_str()));
  if (loader.empty()) return "it names an empty program loader";
  if (auto why = why_not_runnable(loader, "program loader")) return why;

  auto listing = run_listing(loader, path, loader_limit);
  if (!listing) return listing.error();
  return why_listing_refuses(*listing, loader, path);
}

}  // namespace

std::optional<std::string> why_not_startable(int fd, std::uint64_t size,
                                             const std::filesystem::path& path,
                                             std::chrono::milliseconds loader_limit) {
  char head[256];
  const ssize_t n = ::pread(fd, head, std::min<std::uint64_t>(sizeof head, size), 0);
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
  if (own->elf_class == ELFCLASS64) {
    return why_not_startable_elf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd, size, path, loader_limit);
  }
  return why_not_startable_elf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd, size, path, loader_limit);
}

}  // namespace vm::platform
