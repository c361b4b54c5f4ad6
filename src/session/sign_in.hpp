#pragma once
// The device-code sign-in under way; held in memory only.
namespace vm {
struct PendingSignIn {};
}  // namespace vm
