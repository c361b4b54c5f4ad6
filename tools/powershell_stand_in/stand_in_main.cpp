// velmora-powershell-stand-in: a stand-in for Windows PowerShell in the tests of the script runner.
// It honours the runner's contract: it checks that it was started with the runner's arguments,
// reads the whole script from standard input, checks the try/catch wrapper around it, and then
// follows the directives on the script's lines:
//   out TEXT     TEXT and a line break on standard output
//   err TEXT     TEXT and a line break on standard error
//   throw TEXT   TEXT and a line break on standard error, then exit code 1 (the wrapper's catch)
//   exit N       ends with exit code N
//   echo         the whole script on standard output, unchanged
//   env NAME     "NAME=value" or "NAME unset" on standard output
//   fds          "clean", or "leak" when the program holds another end of one of its own pipes
//   bigout N     N bytes on standard output
// Other lines are ignored. With STAND_IN_CAPTURE set it follows no directives: it writes the whole
// script into the file that variable names, and the text of STAND_IN_ANSWER on standard output.
// STAND_IN_STDERR_FIRST=N writes N bytes to standard error before the input is read.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char* const kExpectedArgs[] = {
    "-NoProfile",
    "-NonInteractive",
    "-OutputFormat",
    "Text",
    "-Command",
    "[Console]::InputEncoding=[Text.UTF8Encoding]::new($false); "
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
    "& ([scriptblock]::Create([Console]::In.ReadToEnd()))",
};
const std::string kPrefix = "$ProgressPreference='SilentlyContinue'; try {\n";
const std::string kSuffix =
    "\n} catch { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }";

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(9);
    done += static_cast<std::size_t>(n);
  }
}

std::string link_of(const std::string& path) {
  char buf[256];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string fd_report() {
  const std::string own[3] = {link_of("/proc/self/fd/0"), link_of("/proc/self/fd/1"),
                              link_of("/proc/self/fd/2")};
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "unknown";
  std::string verdict = "clean";
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) <= 2) continue;
    const std::string target = link_of("/proc/self/fd/" + name);
    for (const std::string& o : own) {
      if (!target.empty() && target == o) verdict = "leak";
    }
  }
  ::closedir(dir);
  return verdict;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t expected = std::size(kExpectedArgs);
  bool args_ok = static_cast<std::size_t>(argc) == expected + 1;
  for (std::size_t i = 0; args_ok && i < expected; ++i) {
    args_ok = std::string(argv[i + 1]) == kExpectedArgs[i];
  }
  if (!args_ok) {
    write_all(2, "unexpected arguments\n");
    return 2;
  }
  if (const char* first = std::getenv("STAND_IN_STDERR_FIRST")) {
    write_all(2, std::string(std::strtoul(first, nullptr, 10), 'e'));
  }
  std::string input;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) return 8;
    if (n == 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  if (input.size() < kPrefix.size() + kSuffix.size() || input.rfind(kPrefix, 0) != 0 ||
      input.compare(input.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    write_all(2, "the script is not wrapped\n");
    return 3;
  }
  const std::string script =
      input.substr(kPrefix.size(), input.size() - kPrefix.size() - kSuffix.size());

  if (const char* capture = std::getenv("STAND_IN_CAPTURE")) {
    FILE* f = std::fopen(capture, "wb");
    if (f == nullptr) return 5;
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
    const char* answer = std::getenv("STAND_IN_ANSWER");
    write_all(1, answer != nullptr ? answer : "");
    return 0;
  }

  std::size_t at = 0;
  while (at <= script.size()) {
    std::size_t end = script.find('\n', at);
    if (end == std::string::npos) end = script.size();
    const std::string line = script.substr(at, end - at);
    at = end + 1;
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (word == "out") {
      write_all(1, rest + "\n");
    } else if (word == "err") {
      write_all(2, rest + "\n");
    } else if (word == "throw") {
      write_all(2, rest + "\n");
      return 1;
    } else if (word == "exit") {
      return std::atoi(rest.c_str());
    } else if (word == "echo") {
      write_all(1, script);
    } else if (word == "env") {
      const char* v = std::getenv(rest.c_str());
      write_all(1, v != nullptr ? rest + "=" + v + "\n" : rest + " unset\n");
    } else if (word == "fds") {
      write_all(1, fd_report() + "\n");
    } else if (word == "bigout") {
      write_all(1, std::string(std::strtoul(rest.c_str(), nullptr, 10), 'o'));
    }
  }
  return 0;
}
