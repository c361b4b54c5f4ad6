#pragma once
// Small Windows programs signed for the signature tests (tools/fixtures/make-signed-programs.sh):
// built with mingw-w64 and signed with osslsigncode by a test CA, once per test process.
#include <filesystem>

namespace vm::test {

// The folder holding ca.pem, unsigned.exe, maker.exe, earlier.exe, foreign.exe, lookalike.exe,
// untrusted.exe, tampered.exe, in-o.exe, in-ou.exe, in-rdn.exe and two-names.exe. Throws
// std::runtime_error when the script fails.
const std::filesystem::path& signed_programs();

}  // namespace vm::test
