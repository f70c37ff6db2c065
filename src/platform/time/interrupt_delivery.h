#pragma once
// What the host waiter needs of the PC's CPU side: the interrupts let in
// between its waits. The PC's interrupt delivery implements it, so time
// sits below the PC and knows nothing of it.
#include <cstdint>

namespace pc {

class InterruptDelivery {
 public:
  // Calls the handlers of every interrupt let through now; nothing inside a handler.
  virtual void deliver() = 0;
  virtual bool inHandler() const = 0;
  // Handlers called so far: a wait can tell whether anything happened during it.
  virtual uint64_t handlersRun() const = 0;

 protected:
  ~InterruptDelivery() = default;
};

}  // namespace pc
