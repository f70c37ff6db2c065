/*
 * Carries bytes, line format and modem line states between a network client and the simulated
 * device, and reports them to the log and the tap. connect() brings the device and the log, while
 * listen() starts the server and installs the handlers for what the client does. client_, dtr_ and
 * rts_ hold the client's current settings, and both directions use client_ to tell whether bytes
 * survive.
 */
#include "sim/network_line.h"

#include <poll.h>

#include "platform/lines/net_module.h"
#include "platform/lines/tty.h"

namespace sim {

void NetworkLine::connect(pc::LineBackend& device, EventLog log, std::string lineLabel) {
  device_ = &device;
  log_ = std::move(log);
  replies_.setLabel(std::move(lineLabel));
  device.attach(this);
  device.formatChanged(client_);
}

bool NetworkLine::listen(const pc::LineUrl& where, std::string& error) {
  pc::LineServer::Handlers h;
  h.connected = [this](const std::string& peer) {
    peer_ = peer;
    log("client " + peer + " connected");
  };
  h.refused = [this](const std::string& peer, const std::string& holder) {
    log("refused " + peer + ": the line is in use by " + holder);
  };
  h.gone = [this](const std::string& peer, const std::string& why) {
    const std::string what = "client " + peer + " gone: " + why;
    log(what);
    tap_.gone(what);
    // Cleared before the format is put back, so that setFormat() does not log the reset as
    // something the client set.
    peer_.clear();
    // The next client finds the line as a fresh adapter leaves it.
    setFormat(machine_);
    setControl(true, true);
  };
  h.data = [this](const std::vector<uint8_t>& bytes) {
    if (!device_) return;
    for (uint8_t b : bytes) {
      tap_.sent(b);
      device_->transmit(b, client_);
    }
  };
  h.format = [this](const pc::LineFormat& f) { setFormat(f); };
  h.control = [this](bool dtr, bool rts) { setControl(dtr, rts); };
  // The handlers hold this object's address, so it must stay in place for as long as the server
  // can call them.
  server_ = pc::ListenOnNetwork(where, machine_, std::move(h), error);
  return server_ != nullptr;
}

void NetworkLine::setTap(pc::LineTap* tap, const pc::Clock& clock) {
  tap_.set(tap, clock);
  // A new tap is told the present state at once, because later calls report changes only.
  tap_.format(client_);
  tap_.modemLines(dtr_, rts_);
}

short NetworkLine::pollEvents() const { return POLLIN; }

std::string NetworkLine::serve(short revents) {
  if ((revents & POLLIN) && server_) server_->service();
  return {};
}

void NetworkLine::close() {
  if (server_) server_->close();
}

void NetworkLine::setFormat(const pc::LineFormat& format) {
  if (format == client_) return;
  client_ = format;
  tap_.format(format);
  if (!peer_.empty())
    log("client set " + pc::FormatName(format) +
        (format == machine_ ? "" : ", the machine uses " + pc::FormatName(machine_) + ": bytes arrive damaged"));
  if (device_) device_->formatChanged(format);
}

void NetworkLine::setControl(bool dtr, bool rts) {
  if (dtr != dtr_) log(std::string("DTR ") + (dtr ? "high" : "low"));
  if (rts != rts_) log(std::string("RTS ") + (rts ? "high" : "low"));
  // Compared before the fields are overwritten; repeating the same state reaches neither the tap
  // nor the device.
  const bool changed = dtr != dtr_ || rts != rts_;
  dtr_ = dtr;
  rts_ = rts;
  if (changed) tap_.modemLines(dtr, rts);
  if (changed && device_) device_->setModemLines(dtr, rts);
}

std::string NetworkLine::describe() const {
  if (!server_) return "not listening";
  if (peer_.empty()) return ":" + std::to_string(server_->port()) + " waiting for a client";
  // A "!" after the format marks one that differs from the machine's.
  return peer_ + " " + pc::FormatName(client_) + (client_ == machine_ ? "" : "!") + (dtr_ ? "" : " DTR low") +
         (rts_ ? "" : " RTS low");
}

void NetworkLine::receive(uint8_t byte, const pc::LineFormat& format) {
  // The byte is altered first, so the client, the tap and the reply log all get it as read at the
  // client's format. With no client it still reaches the tap and the log.
  if (format != client_) byte = pc::DamageByte(byte, format, client_);
  if (server_ && !peer_.empty()) server_->send({byte});
  tap_.received(byte);
  replies_.add(byte, log_);
}

}  // namespace sim
