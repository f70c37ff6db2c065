#pragma once
// The probe's machines file: which machines there are, how each is reached
// and which plan its check runs. YAML, as Prometheus's own files are.
#include <optional>
#include <string>
#include <vector>

namespace probe {

struct Machine {
  std::string name;
  std::string com1, com2;  // ttys or line URLs, as sonaria's --com1 and --com2 take them
  std::string tlsCa, tlsCert, tlsKey;
  std::string plan = "scan";
  int reconnect = 0;             // sonaria's --reconnect, 0 for none
  std::optional<double> margin;  // sonaria's --check-margin
};

struct MachinesFile {
  std::vector<Machine> machines;
  std::vector<std::string> warnings;  // e.g. a key file other users can read
  const Machine* find(const std::string& name) const;
};

// Reads and checks `path`; nullopt with `error` (file, line and what is wrong).
std::optional<MachinesFile> LoadMachines(const std::string& path, std::string& error);
// The same from text, `source` naming it in messages.
std::optional<MachinesFile> ParseMachines(const std::string& text, const std::string& source, std::string& error);

// The arguments of the sonaria run that checks `m` with `plan`.
std::vector<std::string> CheckArguments(const Machine& m, const std::string& plan);

}  // namespace probe
