#pragma once
// A scratch folder on memory-backed storage for the fuzz targets that touch files, made once per
// process and removed when it ends. The data folder (LOCALAPPDATA) and the XDG folders point into
// it, so nothing a target does can reach the real user's files.
#include <filesystem>
#include <string>

namespace vm::fuzz {

// "/dev/shm/velmora-fuzz-<pid>-XXXXXX" (the system's temporary folder when /dev/shm is missing),
// with LOCALAPPDATA, XDG_CONFIG_HOME and HOME set to folders inside it.
const std::filesystem::path& sandbox();

// Every path below `root`, relative to it, with its kind and (for files) its bytes, in one text:
// two calls that answer the same text saw the same tree. Symbolic links show as "link". The
// subtree `skip` (a path below `root`), when given, is left out.
std::string tree_snapshot(const std::filesystem::path& root,
                          const std::filesystem::path& skip = {});

// Stops the process with the message on standard error; libFuzzer reports the input.
[[noreturn]] void finding(const std::string& message);

}  // namespace vm::fuzz
