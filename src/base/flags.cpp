/*
 * Keeps a list of named flags with pointers to the caller's variables and fills those variables
 * while walking the arguments from left to right. Flags must be registered before parsing, since
 * names are looked up in that list as they are met. Values are stored at once, so an error further
 * along leaves earlier ones assigned, and a repeated flag keeps its last value.
 */
#include "base/flags.h"

#include <algorithm>

namespace fernlow {

void FlagSet::Text(std::string name, std::string* target, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), target, nullptr});
}

void FlagSet::Boolean(std::string name, bool* target, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, target});
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  // The pointer refers into flags_, so registering another flag may invalidate it.
  return it == flags_.end() ? nullptr : &*it;
}

namespace {
bool ParseBool(std::string_view v, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return *out = true, true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) return *out = false, true;
  return false;
}
}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* message) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" counts as an ordinary argument, like an empty one, and ends the parsing.
    if (arg.size() < 2 || arg[0] != '-') return Outcome::Ok;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) return Outcome::Ok;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *message = "bad flag syntax: " + std::string(arg);
      return Outcome::Error;
    }
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // Only the first = splits, so -filter=a=b gives the name filter and the value a=b.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* flag = Find(name);
    if (!flag) {
      // Reached only for undefined names, so a program may register its own h or help.
      if (name == "h" || name == "help") return Outcome::Help;
      *message = "flag provided but not defined: -" + std::string(name);
      return Outcome::Error;
    }
    if (flag->boolean) {
      // A boolean never takes the next argument: in -v false, v becomes true and false ends the
      // parsing.
      if (!hasValue) {
        *flag->boolean = true;
      } else if (!ParseBool(value, flag->boolean)) {
        *message = "invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) + ": parse error";
        return Outcome::Error;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        *message = "flag needs an argument: -" + std::string(name);
        return Outcome::Error;
      }
      // The next argument is taken whatever it looks like, even with a leading dash.
      value = args[++i];
    }
    *flag->text = std::string(value);
  }
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name + (f->text ? " string" : "") + "\n    \t" + f->usage + "\n";
  }
  return out;
}

}  // namespace fernlow
