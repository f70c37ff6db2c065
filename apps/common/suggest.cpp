#include "common/suggest.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace app {

namespace {

// Edits between a and b, a swap of two neighbours counting as one.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string WithoutDashes(const std::string& s) { return s.substr(std::min(s.find_first_not_of('-'), s.size())); }

bool IsOptionChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

}  // namespace

std::vector<std::string> UsageOptions(const std::string& usage) {
  std::vector<std::string> options;
  size_t line = 0;
  while (line < usage.size()) {
    const size_t end = std::min(usage.find('\n', line), usage.size());
    size_t at = usage.find_first_not_of(' ', line);
    while (at < end && usage.compare(at, 2, "--") == 0) {
      size_t stop = at + 2;
      while (stop < end && IsOptionChar(usage[stop])) ++stop;
      options.push_back(usage.substr(at, stop - at));
      if (usage.compare(stop, 2, ", ") != 0) break;
      at = stop + 2;
    }
    line = end + 1;
  }
  return options;
}

std::string ClosestOption(const std::string& given, const std::vector<std::string>& options) {
  const std::string word = Lower(WithoutDashes(given));
  // No option is that long: a word that is is no typo of one.
  if (word.empty() || word.size() > 64) return "";
  std::string best, startedBy;
  size_t bestDistance = 0, starts = 0;
  for (const auto& option : options) {
    const std::string name = WithoutDashes(option);
    const size_t d = Distance(word, name);
    if (best.empty() || d < bestDistance) best = option, bestDistance = d;
    if (word.size() >= 3 && name.compare(0, word.size(), word) == 0) ++starts, startedBy = option;
  }
  // One typo in a short name, two in a longer one; more would suggest
  // something unrelated.
  if (!best.empty() && bestDistance <= (word.size() <= 4 ? 1u : 2u)) return best;
  return starts == 1 ? startedBy : "";
}

std::string UnknownOptionMessage(const std::string& given, const std::string& usage) {
  std::string message = "unknown option '" + given + "'";
  if (const std::string near = ClosestOption(given, UsageOptions(usage)); !near.empty())
    message += "; did you mean " + near + "?";
  return message;
}

std::string LineUrlLookAlike(const std::string& text) {
  static const char* const kSchemes[] = {"rfc2217", "rfc2217s", "tcp", "tcps"};
  // The scheme: letters and digits up to the first ':' or '/'.
  size_t end = 0;
  while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
  if (end == 0 || end == text.size() || (text[end] != ':' && text[end] != '/')) return "";
  if (end > 16) return "";
  const std::string scheme = Lower(text.substr(0, end));
  size_t rest = end;
  while (rest < text.size() && (text[rest] == ':' || text[rest] == '/')) ++rest;
  if (rest == text.size()) return "";
  std::string meant;
  for (const char* known : kSchemes)
    if (scheme == known) meant = known;
  // A scheme a typo away only when it is too long to be a word of its own.
  for (const char* known : kSchemes)
    if (meant.empty() && std::char_traits<char>::length(known) >= 7 && Distance(scheme, known) == 1) meant = known;
  if (meant.empty()) return "";
  const std::string url = meant + "://" + text.substr(rest);
  return url == text ? "" : url;
}

}  // namespace app
