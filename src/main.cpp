// fernlow-server: the command line, the process settings, and the signals
// that stop it. Everything the server is made of is built by app::App.
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/build_info.h"
#include "base/flags.h"
#include "base/heap.h"
#include "base/log.h"
#include "config/config.h"

using namespace fernlow;

namespace {

struct CommandLine {
  std::string configPath;
  bool version = false;
};

// Parses the flags; prints and exits for -h (0) and for errors (2).
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  FlagSet flags(argc > 0 ? argv[0] : "fernlow-server");
  flags.Text("config", &cl.configPath, "path to config file");
  flags.Boolean("version", &cl.version, "print version and exit");
  std::string message;
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), &message)) {
    case FlagSet::Outcome::Ok:
      return cl;
    case FlagSet::Outcome::Help:
      std::fputs(flags.Usage().c_str(), stderr);
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
    case FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", message.c_str(), flags.Usage().c_str());
      std::exit(2);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
  }
  return cl;
}

// The settings of the file, or the built-in ones; either way refused
// without a usable JWT secret.
config::Config LoadConfig(const std::string& path) {
  config::Config cfg = config::Default();
  if (!path.empty()) {
    auto loaded = config::Load(path);
    if (!loaded) Fatalf("Failed to load config: {}", loaded.error().message);
    cfg = std::move(*loaded);
  }
  if (config::IsRefusedJWTSecret(cfg.Auth.JWTSecret))
    Fatalf(
        "FATAL: JWT secret is not configured or uses a default value. Set auth.jwt_secret in config to a strong "
        "random string.");
  return cfg;
}

void LimitDatabaseCaches() {
  // SQLite's caches, all connections together, stay near this: past it the
  // page caches recycle their pages instead of growing with the database.
  // The file's pages stay in the kernel's cache, so a small bound costs
  // little, while a larger one left the heap fragmented by its growth.
  sqlite3_soft_heap_limit64(int64_t{8} << 20);
}

// SIGINT and SIGTERM are blocked in every thread and taken by sigwait, so no
// handler runs in the middle of other work.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return set;
}

// From the first stop signal on, a second one ends the process at once,
// whatever the stop is waiting for.
void ExitOnSecondSignal(sigset_t signals) {
  std::thread([signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    LogLine("Second stop signal: exiting at once");
    std::_Exit(1);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl = ParseCommandLine(argc, argv);
  if (cl.version) {
    std::printf("fernlow-server v%.*s (%.*s)\n", static_cast<int>(kVersion.size()), kVersion.data(),
                static_cast<int>(kCommit.size()), kCommit.data());
    return 0;
  }
  TuneHeap(argv);
  sigset_t stopSignals = BlockStopSignals();
  LimitDatabaseCaches();
  config::Config cfg = LoadConfig(cl.configPath);

  app::App server(std::move(cfg));
  server.Run();

  int sig = 0;
  sigwait(&stopSignals, &sig);
  ExitOnSecondSignal(stopSignals);
  server.Stop();
  return 0;
}
