#pragma once
// Allocations that fail on one thread, for the tests of code that must stay sound when memory runs
// out. The test program's `operator new` throws std::bad_alloc on a thread while it holds a
// `FailingAllocations`; everywhere else it allocates as usual.

namespace vm::test {

class FailingAllocations {
 public:
  FailingAllocations();
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

 private:
  bool before_;
};

}  // namespace vm::test
