#include "support/failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace vm::test {
namespace {

thread_local bool allocations_fail = false;

}  // namespace

FailingAllocations::FailingAllocations() : before_(allocations_fail) {
  allocations_fail = true;
}

FailingAllocations::~FailingAllocations() {
  allocations_fail = before_;
}

}  // namespace vm::test

// The other plain forms (arrays, no-throw) go through this one, and their deletions through the
// two below, which give back to malloc what it gave.
void* operator new(std::size_t size) {
  if (vm::test::allocations_fail) throw std::bad_alloc();
  if (size == 0) size = 1;
  while (true) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
