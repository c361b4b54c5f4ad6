// velmora-manager-probe: the program itself with the window tests' build of the shell.
//
//   velmora-manager-probe --probe-script FILE [--shop-origin URL [--extra-ca FILE]]
//                         [PROGRAM ARGS...]
//
// FILE is a script that runs in the page at the end of every load; each text the page posts to
// `window.webkit.messageHandlers.probe` is written to standard output as one line (JSON texts as
// they are, anything else as a JSON string). --shop-origin and --extra-ca stand in for the shop
// origin and the extra CA file a demo build has built in (the defaults: the program's own).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/run.hpp"
#include "lib/startup.hpp"
#include "platform/linux/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  vm::platform::gtk::prepare_process();
  if (argc < 3 || std::string(argv[1]) != "--probe-script") {
    std::fputs(
        "usage: velmora-manager-probe --probe-script FILE [--shop-origin URL --ca-file PATH] "
        "[PROGRAM ARGS...]\n",
        stderr);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  std::string script{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  vm::StartupConfig config = vm::built_in_config();
  int next = 3;
  for (; next + 1 < argc; next += 2) {
    const std::string option = argv[next];
    if (option == "--shop-origin") {
      config.shop_url = argv[next + 1];
    } else if (option == "--extra-ca") {
      config.extra_ca_file = argv[next + 1];
    } else {
      break;
    }
  }
  std::vector<std::string> args{argv[0]};
  args.insert(args.end(), argv + next, argv + argc);

  auto sink = [](std::string text) {
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    const std::string line =
        (parsed.is_discarded() ? nlohmann::ordered_json(text) : parsed).dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  vm::run(
      args,
      [&](const vm::GeneratedContext& ctx) {
        return vm::platform::gtk::make_probe_shell(ctx, {script, sink});
      },
      config);
}
