#pragma once
// Text rules for the names inside a zip package and the names the unpacker uses in a simulator
// folder. Pure code: no file access, so Windows-shaped names are tested as plain tables.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::install {

// Working names directly inside a target folder while a package is placed.
inline constexpr std::string_view kStagingPrefix = ".velmora-staging-";
inline constexpr std::string_view kReplacedPrefix = ".velmora-replaced-";

// A name the program may place into (or remove from) a simulator folder: not empty, not "." or
// "..", no "/" or "\", and not one of the working names above.
bool is_placeable_name(std::string_view name);

// ".velmora-staging-<slug>" and ".velmora-replaced-<name>".
std::string staging_name(std::string_view slug);
std::string set_aside_name(std::string_view name);

// The item a set-aside file name stands for: the text after ".velmora-replaced-", or none when the
// name does not start with it or nothing follows.
std::optional<std::string> set_aside_original(std::string_view file_name);

// The components of an entry's name inside the archive's root, or none when the name is not
// safe to write anywhere. Both "/" and "\" separate components; empty and "." components are
// dropped. None for: a name starting with a separator or a drive ("C:..."), any ".." component,
// a component of dots and spaces only (Windows trims those to "." or ".."), and a ":" anywhere
// (on Windows that names a drive or a hidden data stream). An empty list means the name has no
// components at all (such as "./").
std::optional<std::vector<std::string>> enclosed_path(std::string_view entry_name);

// A folder entry: its name ends with a separator.
bool is_folder_entry(std::string_view entry_name);

// The entry is a symbolic link: Unix file type bits in the high half of its external attributes
// (any host system but MS-DOS, whose archives leave that half unused).
bool is_symlink_entry(std::uint8_t host_system, std::uint32_t external_attributes);

// The key under which Windows sees two names as the same file: letters folded to lower case
// (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic) and trailing dots and spaces dropped.
std::string windows_name_key(std::string_view name);

// A name Windows takes for a device whatever follows it: CON, PRN, AUX, NUL, COM1 to COM9 and
// LPT1 to LPT9 in any letter case, alone or before a "." ("aux.txt", "Com1.tar.gz"), also with
// spaces before that dot or trailing dots and spaces ("nul. ", "CON .txt").
bool is_reserved_device_name(std::string_view name);

// The paths of an archive as Windows would see them: two spellings whose components differ only
// in what windows_name_key drops ("Foo/a" and "FOO/b", "Foo./a") name one folder there, while
// one spelling of a folder may come any number of times ("Foo/", "Foo/a", "Foo/b/c"). A file's
// path may come only once: a second entry for it would silently replace the first.
class WindowsNameTree {
 public:
  // Adds a path's components; `file` when the last one names a file. Answers the index of the
  // first component that Windows would take for an earlier, differently spelled one in the same
  // folder, or of a file named before, or none when the path fits.
  std::optional<std::size_t> add(const std::vector<std::string>& parts, bool file);

 private:
  struct Node {
    std::size_t id;
    std::string spelling;
    bool file = false;
  };
  // (folder's id, Windows key of a name in it) -> that name; the root is folder 0.
  std::map<std::pair<std::size_t, std::string>, Node> nodes_;
};

}  // namespace vm::install
