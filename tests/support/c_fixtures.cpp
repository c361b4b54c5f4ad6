/*
 * Compiles small C fixtures for tests by running the configured test compiler through the shell.
 * build_c writes the source next to the output, compiles it with the given flags and throws with
 * the compiler's log on failure. LoaderFixture builds one probe library twice under symbol-version
 * scripts: the current build also exports velmora_probe_two under VELMORA_2, the older one only
 * velmora_probe_one. It then builds a program linked to the library by soname with an rpath into
 * libs(). Its methods swap or delete the installed copy, so tests can run the program against a
 * missing or older library.
 */
#include "support/c_fixtures.hpp"

#include <cstdlib>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace vm::test {
namespace {

// Wraps text in single quotes for the shell and turns each inner quote into '\'' (close, escaped
// quote, reopen). For example, it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

constexpr std::string_view kLibrary = R"(
int velmora_probe_one(void) { return 1; }
int velmora_probe_two(void) { return 2; }
)";

constexpr std::string_view kProgram = R"(
#include <stdio.h>
#include <string.h>
int velmora_probe_two(void);
int main(int argc, char** argv) {
  char path[4096];
  const char* slash = strrchr(argv[0], '/');
  snprintf(path, sizeof path, "%.*srestarted-with", slash ? (int)(slash - argv[0] + 1) : 0, argv[0]);
  FILE* f = fopen(path, "w");
  for (int i = 1; f && i < argc; ++i) fprintf(f, "%s\n", argv[i]);
  if (f) fclose(f);
  printf("{\"restarted\":%s}\n", velmora_probe_two() == 2 ? "true" : "false");
  return 0;
}
)";

}  // namespace

void build_c(std::string_view source, const fs::path& output,
             const std::vector<std::string>& flags) {
  const fs::path c_file = fs::path(output.string() + ".c");
  const fs::path log = fs::path(output.string() + ".log");
  write_file(c_file, source);
  // The source comes before the flags: a library named there must follow what uses it.
  std::string command =
      quoted(VELMORA_TEST_CC) + " -o " + quoted(output.string()) + " " + quoted(c_file.string());
  for (const std::string& flag : flags) command += " " + quoted(flag);
  // The compiler's output and errors go to the log. The .c file and the log are removed only after
  // a successful build, so a failed build leaves both in place.
  command += " >" + quoted(log.string()) + " 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("could not build " + output.string() + ": " + read_file(log));
  }
  fs::remove(c_file);
  fs::remove(log);
}

LoaderFixture::LoaderFixture(const fs::path& dir) : dir_(dir), program_(dir / "program") {
  fs::create_directories(libs());
  write_file(dir_ / "older.map", "VELMORA_1 { global: velmora_probe_one; local: *; };\n");
  write_file(dir_ / "current.map",
             "VELMORA_1 { global: velmora_probe_one; local: *; };\n"
             "VELMORA_2 { global: velmora_probe_two; } VELMORA_1;\n");
  const auto library = [&](const char* map, const fs::path& out) {
    build_c(kLibrary, out,
            {"-shared", "-fPIC", "-Wl,-soname,libvelmora-probe.so.1",
             "-Wl,--version-script=" + (dir_ / map).string()});
  };
  library("current.map", dir_ / "current.so");
  library("older.map", dir_ / "older.so");
  // Installs the current build at library() before the program is linked against libs() by soname.
  restore_library();
  build_c(kProgram, program_,
          {"-L" + libs().string(), "-l:libvelmora-probe.so.1", "-Wl,-rpath," + libs().string()});
}

void LoaderFixture::remove_library() const {
  fs::remove(library());
}

void LoaderFixture::use_older_library() const {
  fs::copy_file(dir_ / "older.so", library(), fs::copy_options::overwrite_existing);
}

void LoaderFixture::restore_library() const {
  fs::copy_file(dir_ / "current.so", library(), fs::copy_options::overwrite_existing);
}

}  // namespace vm::test
