// tarvik-test-service: the in-memory test service as a program, for
// end-to-end tests of the real binary.
//
//   tarvik-test-service [--port N] [--seed FILE]
//
// Serves on 127.0.0.1 (an ephemeral port unless --port is given), prints
// "listening on <base URL>" on standard output once it accepts requests, and
// runs until SIGINT or SIGTERM. --help prints the options and exits 0; a
// usage error exits 2.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "support/test_service.hpp"

int main(int argc, char** argv) {
  CLI::App app{"In-memory stand-in for the storage service"};
  int port = 0;
  std::string seed;
  app.add_option("--port", port, "port on 127.0.0.1 (0: any free port)")->check(CLI::Range(0, 65535));
  app.add_option("--seed", seed, "JSON file with accounts, tokens, spaces, groups and nodes");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help answers with status 0; a usage error with 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // Block the stop signals before any thread starts, so sigwait() gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    tarvik::testing::TestService service(port);
    if (!seed.empty()) {
      std::ifstream in(seed, std::ios::binary);
      if (!in) {
        std::cerr << "cannot read " << seed << "\n";
        return 1;
      }
      std::ostringstream text;
      text << in.rdbuf();
      if (auto problem = service.load_seed(text.str())) {
        std::cerr << *problem << "\n";
        return 1;
      }
    }
    std::cout << "listening on " << service.base_url() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
