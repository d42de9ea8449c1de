// The command line: arguments (the input split at NUL bytes) against the
// server's flag set. Parsing ends in Ok or Help with no message, or in an
// Error with a reason; printing the usage afterwards is always possible.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  std::string config = "unset";
  std::string addr;
  bool version = false;
  bool verbose = false;
  fernlow::FlagSet flags("fernlow-server");
  flags.Text("config", &config, "path to config file");
  flags.Text("addr", &addr, "listen address");
  flags.Boolean("version", &version, "print version and exit");
  flags.Boolean("v", &verbose, "verbose");

  std::string message;
  switch (flags.Parse(args, &message)) {
    case fernlow::FlagSet::Outcome::Ok:
    case fernlow::FlagSet::Outcome::Help:
      FUZZ_CHECK(message.empty(), message);
      break;
    case fernlow::FlagSet::Outcome::Error:
      FUZZ_CHECK(!message.empty(), "error without a reason");
      break;
  }
  const std::string usage = flags.Usage();
  FUZZ_CHECK(usage.starts_with("Usage of fernlow-server:\n"), usage);
  return 0;
}
