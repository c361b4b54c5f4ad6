#pragma once
// Whether this machine can start a program file, asked before the file takes the place of a
// program that works.
//
// First what the kernel looks at when it starts a file: a "#!" script must name an interpreter
// that is there; an ELF file must be a program (not a shared library) of this machine's class,
// byte order and architecture, with program headers the kernel accepts and, when it has one, a
// program loader whose name is whole and that is there. Then, for a program with a loader, the
// loader itself lists in a child process (`<loader> --list <file>`, no shell) what the program
// needs: a shared library it cannot find, or one without a symbol version the program asks for,
// refuses the file as the start itself would fail.
//
// What only the program's own run shows stays unseen: a program that starts and then fails (a
// symbol bound only when first called, a library opened later, a crash), or a script whose
// interpreter starts but cannot run it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vm::platform {

// Why this machine cannot start the program open at `fd` (of `size` bytes, named `path` in the
// folder it is to run from, which its loader reads), or none when it can. The loader's listing
// must end within `loader_limit`; its output is kept only up to a bound.
std::optional<std::string> why_not_startable(int fd, std::uint64_t size,
                                             const std::filesystem::path& path,
                                             std::chrono::milliseconds loader_limit);

}  // namespace vm::platform
