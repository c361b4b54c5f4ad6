#pragma once
// Small C programs and libraries built at test time with the build's C compiler, for what only a
// real program shows: what the system's program loader does with it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vm::test {

namespace fs = std::filesystem;

// Compiles `source` (C) into `output` with `flags` (e.g. {"-shared", "-fPIC"}); throws with the
// compiler's words when it fails.
void build_c(std::string_view source, const fs::path& output,
             const std::vector<std::string>& flags = {});

// A program that needs a shared library of its own: "libvelmora-probe.so.1" in `libs()`, whose
// symbol `velmora_probe_two` it takes at version node "VELMORA_2". Started, it writes
// {"restarted":true} on its output and its arguments, one a line, to "restarted-with" beside
// itself, and ends with 0. The library can be taken away or swapped for an older one that
// has only the node "VELMORA_1", as on a machine that lacks it.
class LoaderFixture {
 public:
  explicit LoaderFixture(const fs::path& dir);

  const fs::path& program() const { return program_; }
  fs::path libs() const { return dir_ / "libs"; }
  fs::path library() const { return libs() / "libvelmora-probe.so.1"; }

  void remove_library() const;
  void use_older_library() const;
  void restore_library() const;

 private:
  fs::path dir_;
  fs::path program_;
};

}  // namespace vm::test
