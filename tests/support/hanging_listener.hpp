// For tests only: a TCP port of 127.0.0.1 where a connect neither succeeds
// nor fails. It listens with a queue that one client it never accepts fills,
// so the kernel drops the handshake of every further connect until the
// caller gives up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

#include "telemetry/base/fd.hpp"

namespace zt::testing {

class HangingListener {
 public:
  HangingListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* sa = reinterpret_cast<sockaddr*>(&address);
    // Linux admits backlog + 1 connections to the queue: the filler alone.
    if (!socket_.valid() || ::bind(socket_.get(), sa, length) != 0 || ::listen(socket_.get(), 0) != 0 ||
        ::getsockname(socket_.get(), sa, &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    filler_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!filler_.valid() || ::connect(filler_.get(), sa, length) != 0)
      throw std::runtime_error("cannot fill the listener's queue");
    // Full only once the filler sits in the queue: the listener is readable.
    pollfd queued{socket_.get(), POLLIN, 0};
    if (::poll(&queued, 1, 5000) != 1) throw std::runtime_error("the listener's queue did not fill");
  }

  // "127.0.0.1:PORT"
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Fd socket_;
  Fd filler_;
  int port_ = 0;
};

}  // namespace zt::testing
