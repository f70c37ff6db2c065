#pragma once
// Something sonaria-sim's loop waits on: one descriptor and what it wants.
#include <string>

namespace sim {

class Pollable {
 public:
  virtual ~Pollable() = default;
  virtual int pollFd() const = 0;
  // poll() events wanted now.
  virtual short pollEvents() const = 0;
  // Serves what poll() reported. Returns why the source is lost, or nothing.
  virtual std::string serve(short revents) = 0;
};

}  // namespace sim
