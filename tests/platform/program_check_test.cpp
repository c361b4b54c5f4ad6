// Whether this machine can start a program file: hostile and broken ELF headers refused with the
// reason, stand-in program loaders that refuse, crash, flood or hang, and real programs built here
// whose shared library is taken away or lacks the symbol version they need.
#include "platform/linux/program_check.hpp"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>

#include "base/unique_fd.hpp"
#include "support/c_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace vm::test {
namespace {

using namespace std::chrono_literals;
using platform::why_not_startable;

// Elf64_Ehdr is 64 bytes and every fixture puts its program headers (56 bytes each as Elf64_Phdr)
// right after it, so this is also the program-header offset.
constexpr std::uint64_t kHeaders = sizeof(Elf64_Ehdr);

// Reads the first header's worth of bytes of the running test binary once, so every fixture
// carries this machine's class, byte order and machine fields. A failed read leaves the header
// zeroed, and SetUp then skips because EI_CLASS is not ELFCLASS64.
Elf64_Ehdr own_elf_header() {
  static const Elf64_Ehdr own = [] {
    Elf64_Ehdr eh{};
    std::ifstream in("/proc/self/exe", std::ios::binary);
    in.read(reinterpret_cast<char*>(&eh), sizeof eh);
    return eh;
  }();
  return own;
}

// An ELF file of this machine's kind: its header (changed by `edit` last), `headers` as its
// program headers right after it, then `payload`.
std::string elf_file(std::uint16_t type, const std::vector<Elf64_Phdr>& headers,
                     std::string_view payload,
                     const std::function<void(Elf64_Ehdr&)>& edit = nullptr) {
  // The running binary's header is the starting point; only the fields set below are changed.
  Elf64_Ehdr eh = own_elf_header();
  eh.e_type = type;
  // Entry point, section header offset, count and string index are zeroed so the fixture makes no
  // claims about sections.
  eh.e_entry = 0;
  eh.e_phoff = kHeaders;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  // e_phnum follows the vector, so a test that wants a count that disagrees with the bytes must
  // set it through `edit`.
  eh.e_phnum = static_cast<Elf64_Half>(headers.size());
  eh.e_shoff = 0;
  eh.e_shnum = 0;
  eh.e_shstrndx = 0;
  // `edit` runs after every field above is set, so it can override any of them, including e_phoff
  // and e_phnum.
  if (edit) edit(eh);
  // The header, the program headers and the payload are laid out back to back with no padding,
  // matching payload_at.
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  for (const Elf64_Phdr& ph : headers) out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
  out.append(payload);
  return out;
}

// Where the payload of a file with `n` program headers begins.
std::uint64_t payload_at(std::size_t n) {
  // For one program header this is 64 + 56 = 120, the offset PT_INTERP and PT_DYNAMIC segments
  // point at.
  return kHeaders + n * sizeof(Elf64_Phdr);
}

// Memory size equals file size, and all other fields (flags, addresses, alignment) stay zero.
Elf64_Phdr segment(std::uint32_t type, std::uint64_t offset, std::uint64_t size) {
  Elf64_Phdr ph{};
  ph.p_type = type;
  ph.p_offset = offset;
  ph.p_filesz = ph.p_memsz = size;
  return ph;
}

// A program whose one program header names `loader` (with its ending zero byte).
std::string program_with_loader(const std::string& loader) {
  // The segment size counts the name plus its terminating zero, and the payload appends that zero,
  // so the segment ends exactly at the file's end.
  return elf_file(ET_DYN, {segment(PT_INTERP, payload_at(1), loader.size() + 1)},
                  std::string(loader) + '\0');
}

// A file without a loader whose dynamic section holds DT_FLAGS_1 = `flags_1`.
std::string without_loader(std::uint16_t type, std::uint64_t flags_1) {
  // The dynamic array ends with DT_NULL. The tests rely on DF_1_PIE in DT_FLAGS_1 to tell a static
  // position-independent program from a shared library, since neither has a loader.
  Elf64_Dyn dyn[2] = {};
  dyn[0].d_tag = DT_FLAGS_1;
  dyn[0].d_un.d_val = flags_1;
  dyn[1].d_tag = DT_NULL;
  return elf_file(type, {segment(PT_DYNAMIC, payload_at(1), sizeof dyn)},
                  std::string_view(reinterpret_cast<const char*>(dyn), sizeof dyn));
}

class ProgramCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixtures are built from Elf64 structures, so on a 32-bit build they would not describe
    // this machine.
    if (own_elf_header().e_ident[EI_CLASS] != ELFCLASS64) {
      GTEST_SKIP() << "the fixtures are 64-bit ELF files";
    }
  }

  // Why the file `bytes`, written to `name` in the test's folder, cannot start.
  std::optional<std::string> check(std::string_view bytes, const std::string& name = "update",
                                   std::chrono::milliseconds limit = 60s) {
    const fs::path path = tmp_ / name;
    write_file(path, bytes);
    // The file is always written fresh, so cases sharing the default name "update" overwrite one
    // another in turn.
    return check_file(path, limit);
  }

  static std::optional<std::string> check_file(const fs::path& path,
                                               std::chrono::milliseconds limit = 60s) {
    // O_CLOEXEC keeps this descriptor from passing across exec into any loader the check starts.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Throwing, rather than returning a reason, keeps a broken test setup from looking like a
    // refusal the check produced.
    if (!fd.valid()) throw std::runtime_error("cannot open " + path.string());
    // The size comes from the filesystem, so it always matches the bytes just written.
    return why_not_startable(fd.get(), fs::file_size(path), path, limit);
  }

  // A stand-in program loader: a script that first insists on being asked "--list FILE".
  fs::path loader(std::string_view name, std::string_view body) {
    const fs::path path = tmp_ / "loaders" / name;
    // The script exits with code 9 unless it is called as "--list" with an existing file. A check
    // that called the loader any other way would get an unexpected "exit code 9" message instead
    // of the case's expectation.
    write_file(path, "#!/bin/sh\n[ \"$1\" = --list ] && [ -f \"$2\" ] || exit 9\n" +
                         std::string(body) + "\n");
    // Mode 0755 makes the script executable, so the check can run it as the program's loader.
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  TempDir tmp_;
};

TEST_F(ProgramCheckTest, HeadersThatCannotStartAreRefusedWithTheirReason) {
  const Elf64_Ehdr own = own_elf_header();
  // The path does not exist, so the cases that resolve the loader fail with ENOENT.
  const std::string loader = "/nonexistent/ld-velmora.so.2";
  // The loader name with its terminating zero, used where a case needs the bytes to be a complete
  // name.
  const std::string named = loader + '\0';
  struct Case {
    const char* what;
    std::string bytes;
    // An empty optional marks a file that can start, so EXPECT_EQ compares "no reason" as well as
    // the reason text.
    std::optional<std::string> why;  // none: it can start
  };
  // Worked bounds: "program headers past the end" claims 3 headers at offset 64, needing 64 + 3 ×
  // 56 = 232 bytes in a 120-byte file. The wrapping offset 2^64 − 9 plus one 56-byte header
  // overflows 64 bits. "A loader name past the end" claims one byte more than the payload holds.
  const Case cases[] = {
      {"the identity cut short", elf_file(ET_DYN, {}, "").substr(0, 18),
       "its ELF header is cut short"},
      {"the header cut short", elf_file(ET_DYN, {}, "").substr(0, 40),
       "its ELF header is cut short"},
      {"another class",
       elf_file(ET_DYN, {}, "", [](Elf64_Ehdr& eh) { eh.e_ident[EI_CLASS] = ELFCLASS32; }),
       "it is an ELF program for another kind of machine"},
      {"another byte order",
       elf_file(ET_DYN, {}, "",
                [](Elf64_Ehdr& eh) {
                  // Swaps little- and big-endian so the value is always the byte order this
                  // machine does not use.
                  eh.e_ident[EI_DATA] =
                      eh.e_ident[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
                }),
       "it is an ELF program for another kind of machine"},
      {"another machine",
       elf_file(ET_DYN, {}, "",
                [&](Elf64_Ehdr& eh) {
                  // Picks whichever of two machine values differs from the running one, so the
                  // case works on either.
                  eh.e_machine = own.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
                }),
       "it is an ELF program for another kind of machine"},
      {"an object file", elf_file(ET_REL, {}, ""), "it is an ELF file but not a program"},
      {"no program headers", elf_file(ET_EXEC, {}, ""), "it has no ELF program headers"},
      {"program headers of another size",
       elf_file(ET_EXEC, {segment(PT_LOAD, 0, 0)}, "",
                [](Elf64_Ehdr& eh) { eh.e_phentsize = sizeof(Elf64_Phdr) - 8; }),
       "its ELF program headers are not of this machine's size"},
      {"more program headers than the kernel takes",
       elf_file(ET_EXEC, {segment(PT_LOAD, 0, 0)}, "", [](Elf64_Ehdr& eh) { eh.e_phnum = 2000; }),
       "it has more ELF program headers than can start"},
      {"program headers past the end",
       elf_file(ET_EXEC, {segment(PT_LOAD, 0, 0)}, "", [](Elf64_Ehdr& eh) { eh.e_phnum = 3; }),
       "its ELF program headers lie beyond its end"},
      {"a program header offset that wraps around",
       elf_file(ET_EXEC, {segment(PT_LOAD, 0, 0)}, "",
                [](Elf64_Ehdr& eh) { eh.e_phoff = ~std::uint64_t{0} - 8; }),
       "its ELF program headers lie beyond its end"},
      {"a loader name without its ending zero",
       elf_file(ET_DYN, {segment(PT_INTERP, payload_at(1), loader.size())}, loader),
       "the name of its program loader is not ended"},
      {"a loader name past the end",
       elf_file(ET_DYN, {segment(PT_INTERP, payload_at(1), named.size() + 1)}, named),
       "it names its program loader out of bounds"},
      {"a loader name at a wrapping offset",
       elf_file(ET_DYN, {segment(PT_INTERP, ~std::uint64_t{0} - 4, named.size())}, named),
       "it names its program loader out of bounds"},
      {"a loader name of one byte", elf_file(ET_DYN, {segment(PT_INTERP, payload_at(1), 1)}, "x"),
       "it names its program loader out of bounds"},
      {"an empty loader name",
       elf_file(ET_DYN, {segment(PT_INTERP, payload_at(1), 2)}, std::string(2, '\0')),
       "it names an empty program loader"},
      {"a loader that is not there", program_with_loader(loader),
       "its program loader /nonexistent/ld-velmora.so.2 cannot be found (No such file or "
       "directory)"},
      {"a loader that is a folder", program_with_loader("/tmp"),
       "its program loader /tmp is not a program"},
      {"a shared library without a loader", without_loader(ET_DYN, 0),
       "it is a shared library, not a program"},
      {"a static program", without_loader(ET_EXEC, 0), std::nullopt},
      {"a static position-independent program", without_loader(ET_DYN, DF_1_PIE), std::nullopt},
      {"text", "velmora-manager, but not a program\n", "it is neither an ELF program nor a script"},
      {"a script without an interpreter", "#!\n", "it is a script that names no interpreter"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message, because all cases run inside one test.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.bytes), c.why);
  }
}

TEST_F(ProgramCheckTest, TheLoadersListingDecides) {
  struct Case {
    const char* what;
    std::string body;
    // The text is appended to "its program loader". A "{}" in it stands for the script's path,
    // which differs per case.
    std::string why;  // after "its program loader" (empty: it can start)
    // Sixty seconds for the cases that end; the two that never end get 300 ms so the test finishes
    // quickly.
    std::chrono::milliseconds limit = 60s;
  };
  // The third case shows that a listing which exits with 0 is still refused when a line says "not
  // found". The last one closes its output at once: reaching end-of-output does not end that case,
  // and only the time limit produces the expected reason.
  const std::vector<Case> cases = {
      {"it lists everything", "exit 0", ""},
      {"it cannot open a library",
       "echo \"$2: error while loading shared libraries: libvelmora-gone.so.3: cannot open shared "
       "object file: No such file or directory\" >&2; exit 127",
       " refused it: error while loading shared libraries: libvelmora-gone.so.3: cannot open "
       "shared object file: No such file or directory"},
      {"it lists a library as not found but ends well",
       "printf '\\tlibc.so.6 => /lib/libc.so.6\\n\\tlibvelmora-gone.so.3 => not found\\n'",
       " refused it: libvelmora-gone.so.3 => not found"},
      {"it ends badly and says nothing", "exit 3", " {} refused it (exit code 3)"},
      {"it is killed", "kill -KILL $$", " {} ended on signal 9 while listing what it needs"},
      {"it floods its output and never ends", "exec yes velmora",
       " {} did not finish listing "
       "what it needs in time",
       300ms},
      {"it closes its output and lingers", "exec >&- 2>&-; exec sleep 600",
       " {} did not finish listing what it needs in time", 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own script file, named after its description, under the loaders folder.
    const fs::path path = loader(c.what, c.body);
    std::optional<std::string> expected;
    if (!c.why.empty()) {
      std::string why = "its program loader" + c.why;
      // Only the first "{}" is replaced, which is enough because each expectation holds at most
      // one.
      if (const auto at = why.find("{}"); at != std::string::npos) {
        why.replace(at, 2, path.string());
      }
      expected = why;
    }
    // The program written here names the script as its loader, so the script's behaviour decides
    // the result.
    EXPECT_EQ(check(program_with_loader(path.string()), "update", c.limit), expected);
  }
}

TEST_F(ProgramCheckTest, AProgramWhoseLibraryIsMissingOrTooOldCannotStart) {
  LoaderFixture fixture(tmp_ / "fixture");
  // The fixture program as built and the system shell both serve as baselines that must start
  // before anything is taken away.
  EXPECT_EQ(check_file(fixture.program()), std::nullopt);
  EXPECT_EQ(check_file("/bin/sh"), std::nullopt);

  // After this call the check must report the loader's complaint that a required symbol version is
  // missing, naming both the library and the program.
  fixture.use_older_library();
  EXPECT_EQ(check_file(fixture.program()),
            "its program loader refused it: " + fixture.library().string() +
                ": version `VELMORA_2' not found (required by " + fixture.program().string() + ")");

  // With the library gone, the reason is the loader's "cannot open shared object file" message.
  fixture.remove_library();
  EXPECT_EQ(check_file(fixture.program()),
            "its program loader refused it: error while loading shared libraries: "
            "libvelmora-probe.so.1: cannot open shared object file: No such file or directory");

  // The last two checks need the library back: checked by itself it is a shared library without a
  // loader, and the program starts again.
  fixture.restore_library();
  EXPECT_EQ(check_file(fixture.library()), "it is a shared library, not a program");
  EXPECT_EQ(check_file(fixture.program()), std::nullopt);
}

TEST_F(ProgramCheckTest, AStaticPositionIndependentProgramStartsWithoutALoader) {
  // Like a shared library it has no loader, but it is marked as a program, and it starts.
  const fs::path program = tmp_ / "static-pie";
  // build_c throws runtime_error when the compiler cannot link the program, and that is turned
  // into a skip rather than a failure.
  try {
    build_c("int main(void) { return 0; }\n", program, {"-static-pie"});
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "this compiler cannot link a static position-independent program: " << e.what();
  }
  EXPECT_EQ(check_file(program), std::nullopt);
  // Running the program confirms that the check's verdict matches what actually happens.
  EXPECT_EQ(std::system(program.c_str()), 0);
}

}  // namespace
}  // namespace vm::test
