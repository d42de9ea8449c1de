// Command-line flags in the usual Unix-tool style: "-name value",
// "-name=value", one or two dashes, boolean flags without a value. Parsing
// stops at the first argument that is not a flag, or after "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fernlow {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Text(std::string name, std::string* target, std::string usage);
  void Boolean(std::string name, bool* target, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // On Error, `message` holds the reason ("flag provided but not defined: -x").
  Outcome Parse(const std::vector<std::string>& args, std::string* message);

  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };
  Flag* Find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace fernlow
