#pragma once
// The plans of sonaria --check, as the console and the probe's machines
// file spell them.
#include <optional>
#include <string>
#include <vector>

namespace check {

struct Plan {
  std::string spelling;  // as given: scan, home, cds=5,7, full
  bool home = false;     // the start positions after the scan
  std::vector<int> cds;  // each inserted and removed again, in this order
};
// "scan", "home", "cds=LIST" (numbers 1..12 and ranges, e.g. 3,5-7), "full".
std::optional<Plan> ParsePlan(const std::string& text, std::string& error);

}  // namespace check
