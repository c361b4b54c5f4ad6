/*
 * Entry point: prepares the GTK process, then runs with argv and the GTK shell factory.
 */
#include <string>
#include <vector>

#include "lib/run.hpp"
#include "platform/linux/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  vm::platform::gtk::prepare_process();
  vm::run(std::vector<std::string>(argv, argv + argc), vm::platform::gtk::make_shell);
}
