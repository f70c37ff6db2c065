/*
 * Reads the YAML machines file into checked Machine records and turns a record into the arguments
 * of a check. ParseMachines fills one record from the defaults and copies it as the start of each
 * machine, so a machine's own keys override them. The first fault ends the parse with nullopt and
 * a message naming the source and, where known, the line; a key file open to other users only adds
 * a warning.
 */
#include "sonaria-probe/machines.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "common/check_plan.h"

namespace probe {

namespace {

// A new key has to be listed here and handled in Fill: listed only here, it would be accepted and
// ignored.
const std::set<std::string> kMachineKeys = {"name", "com1", "com2", "tls", "plan", "reconnect", "margin"};
const std::set<std::string> kTlsKeys = {"ca", "cert", "key"};

std::string At(const std::string& source, const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return source + (mark.line >= 0 ? ":" + std::to_string(mark.line + 1) : "");
}

// The empty name is refused too, which is how a machine without name: is caught.
bool GoodName(const std::string& name) {
  if (name.empty() || name.size() > 100) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Fills `m` from the keys of `node` (a machine or the defaults); false with `error`.
bool Fill(const YAML::Node& node, const std::string& source, Machine& m, std::string& error) {
  if (!node.IsMap()) {
    error = At(source, node) + ": a machine is a mapping (name:, com1:, com2:, ...)";
    return false;
  }
  // Fields whose keys do not appear keep their value in m; that is how the defaults carry over. A
  // key that is itself a list or mapping makes as() throw, which ParseMachines catches.
  for (const auto& kv : node) {
    const std::string key = kv.first.as<std::string>();
    const YAML::Node& v = kv.second;
    if (!kMachineKeys.count(key)) {
      error = At(source, kv.first) + ": unknown key '" + key + "'";
      return false;
    }
    if (key == "tls") {
      if (!v.IsMap()) {
        error = At(source, v) + ": tls is a mapping of ca:, cert: and key:";
        return false;
      }
      // The tls entries are merged one by one: a machine that gives only cert: and key: keeps the
      // ca: of the defaults.
      for (const auto& t : v) {
        const std::string k = t.first.as<std::string>();
        if (!kTlsKeys.count(k) || !t.second.IsScalar()) {
          error = At(source, t.first) + ": tls takes ca:, cert: and key:, each a file";
          return false;
        }
        (k == "ca" ? m.tlsCa : k == "cert" ? m.tlsCert : m.tlsKey) = t.second.as<std::string>();
      }
      continue;
    }
    // A key with nothing after it, such as a bare "com1:", is null rather than a scalar and is
    // refused here as well.
    if (!v.IsScalar()) {
      error = At(source, v) + ": " + key + " takes a single value";
      return false;
    }
    const std::string text = v.as<std::string>();
    if (key == "name") m.name = text;
    if (key == "com1") m.com1 = text;
    if (key == "com2") m.com2 = text;
    if (key == "plan") m.plan = text;
    if (key == "reconnect") {
      int seconds = 0;
      // decode returns false for text that is no number, where as<int>() would throw, so the
      // message can name the allowed range.
      if (!YAML::convert<int>::decode(v, seconds) || seconds < 0 || seconds > 86400) {
        error = At(source, v) + ": reconnect is a number of seconds, 0 to 86400";
        return false;
      }
      m.reconnect = seconds;
    }
    if (key == "margin") {
      double percent = 0;
      // Stated as the negated range so that YAML's .nan is refused: comparisons with it are false,
      // and "percent < 0 || percent > 10000" would let it pass.
      if (!YAML::convert<double>::decode(v, percent) || !(percent >= 0 && percent <= 10000)) {
        error = At(source, v) + ": margin is a percentage, 0 to 10000";
        return false;
      }
      m.margin = percent;
    }
  }
  return true;
}

}  // namespace

const Machine* MachinesFile::find(const std::string& name) const {
  for (const Machine& m : machines)
    if (m.name == name) return &m;
  return nullptr;
}

std::optional<MachinesFile> ParseMachines(const std::string& text, const std::string& source, std::string& error) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    error = source + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
    return std::nullopt;
  }
  // Walking the loaded tree can throw as well, since as() refuses nodes of the wrong kind; hence a
  // second try block after the one around Load.
  try {
    // IsMap comes first because looking up a key in a scalar throws. An empty file loads as null
    // and ends here too.
    if (!root.IsMap() || !root["machines"] || !root["machines"].IsSequence()) {
      error = source + ": the file needs a list under machines:";
      return std::nullopt;
    }
    for (const auto& kv : root) {
      const std::string key = kv.first.as<std::string>();
      if (key != "machines" && key != "defaults") {
        error = At(source, kv.first) + ": unknown key '" + key + "' (machines: and defaults: are known)";
        return std::nullopt;
      }
    }
    Machine defaults;
    if (root["defaults"] && !Fill(root["defaults"], source, defaults, error)) return std::nullopt;
    // With these three empty in the defaults, the name and line checks below judge what the
    // machine itself gives.
    if (!defaults.name.empty() || !defaults.com1.empty() || !defaults.com2.empty()) {
      error = At(source, root["defaults"]) +
              ": defaults: give plan, tls, reconnect and margin, not a machine's name or lines";
      return std::nullopt;
    }
    MachinesFile file;
    std::set<std::string> names;
    for (const YAML::Node& node : root["machines"]) {
      Machine m = defaults;
      if (!Fill(node, source, m, error)) return std::nullopt;
      const std::string where = At(source, node);
      if (!GoodName(m.name)) {
        error = where + ": a machine needs a name of letters, digits, '-', '_' and '.'";
        return std::nullopt;
      }
      if (!names.insert(m.name).second) {
        error = where + ": machine '" + m.name + "' is named twice";
        return std::nullopt;
      }
      if (m.com1.empty() || m.com2.empty()) {
        error = where + ": machine '" + m.name + "' needs com1: and com2:";
        return std::nullopt;
      }
      // Runs on the merged record, so a plan from the defaults is checked too. Only the verdict is
      // used; the text is kept and parsed again for each probe.
      if (std::string why; !check::ParsePlan(m.plan, why)) {
        error = where + ": machine '" + m.name + "': " + why;
        return std::nullopt;
      }
      // The key a check presents for the machine: as sonaria warns of it.
      struct stat st {};
      // A key file that cannot be found is no error here: stat fails and no warning is added.
      if (!m.tlsKey.empty() && stat(m.tlsKey.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
        file.warnings.push_back("the key file " + m.tlsKey + " (machine " + m.name +
                                ") can be read by other users; chmod 600 it");
      file.machines.push_back(std::move(m));
    }
    return file;
  } catch (const YAML::Exception& e) {
    error = source + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
    return std::nullopt;
  }
}

std::optional<MachinesFile> LoadMachines(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the machines file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::stringstream text;
  // An empty file leaves text empty, and ParseMachines then reports the missing machines: list.
  text << in.rdbuf();
  return ParseMachines(text.str(), path, error);
}

// plan is passed apart from m because a request can ask for another than the machine's own.
std::vector<std::string> CheckArguments(const Machine& m, const std::string& plan) {
  std::vector<std::string> args = {"--com1", m.com1, "--com2", m.com2, "--no-status", "--check", plan};
  if (!m.tlsCa.empty()) args.insert(args.end(), {"--tls-ca", m.tlsCa});
  if (!m.tlsCert.empty()) args.insert(args.end(), {"--tls-cert", m.tlsCert});
  if (!m.tlsKey.empty()) args.insert(args.end(), {"--tls-key", m.tlsKey});
  if (m.reconnect > 0) args.insert(args.end(), {"--reconnect", std::to_string(m.reconnect)});
  // margin is tested for presence, not value, so a margin of 0 is passed on as "0.000000", while a
  // reconnect of 0 leaves its option out.
  if (m.margin) args.insert(args.end(), {"--check-margin", std::to_string(*m.margin)});
  return args;
}

}  // namespace probe
