/*
 * Turns a plan's text into a Plan, trying the fixed words first and the CD list last. Past "scan"
 * every plan has home set, so "full" and the lists visit the start positions too. On failure
 * nullopt comes back with the whole message in error; on success error is left as it was.
 */
#include "common/check_plan.h"

#include <cstdio>
#include <sstream>

namespace check {

namespace {

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

std::optional<Plan> ParsePlan(const std::string& text, std::string& error) {
  Plan plan;
  plan.spelling = text;
  if (text == "scan") return plan;
  plan.home = true;
  if (text == "home") return plan;
  if (text == "full") {
    for (int n = 1; n <= 12; ++n) plan.cds.push_back(n);
    return plan;
  }
  if (StartsWith(text, "cds=")) {
    std::string list = text.substr(4);
    std::stringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) {
      int a = 0, b = 0;
      char dash = 0, rest = 0;
      // The fourth conversion catches trailing text: "3-5" fills three, "3-5x" four. The character
      // checks below refuse what sscanf skips or allows, such as " 5" or "+5".
      const int n = std::sscanf(part.c_str(), "%d%c%d%c", &a, &dash, &b, &rest);
      const bool single = n == 1 && part.find_first_not_of("0123456789") == std::string::npos;
      const bool range = n == 3 && dash == '-' && part.find_first_not_of("0123456789-") == std::string::npos;
      if (!single && !range) {
        error = "--check cds=LIST: '" + part + "' is not a CD number 1..12 or a range like 3-5";
        return std::nullopt;
      }
      if (single) b = a;
      if (a < 1 || b > 12 || a > b) {
        error = "--check cds=LIST: '" + part + "' is outside the CDs 1..12";
        return std::nullopt;
      }
      for (int cd = a; cd <= b; ++cd) plan.cds.push_back(cd);
    }
    // getline yields no empty part after a final comma, so "5," would otherwise pass as "5".
    if (plan.cds.empty() || list.back() == ',') {
      error = "--check cds=LIST needs CD numbers 1..12, e.g. cds=5 or cds=1,3-5";
      return std::nullopt;
    }
    return plan;
  }
  error = "--check needs a plan: scan, home, cds=LIST or full (not '" + text + "')";
  return std::nullopt;
}

}  // namespace check
