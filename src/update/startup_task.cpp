#include "update/startup_task.hpp"

namespace vm {

void startup_task(App&) {}

}  // namespace vm
