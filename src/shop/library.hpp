#pragma once
// The signed-in user's library as last fetched from the shop.
namespace vm {
struct Library {};
}  // namespace vm
