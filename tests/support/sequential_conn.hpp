// For test doubles of ldap::Conn that answer one request at a time: a search
// sent ahead is kept and run by Search when it is awaited, so that a double
// only writes Search (and the other one-shot requests) and still serves the
// pipelined walk of discovery.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "telemetry/ldap/conn.hpp"

namespace zt::testing {

class SequentialConn : public ldap::Conn {
 public:
  Result<int> SendSearch(const ldap::SearchRequest& request) override {
    int id = next_id_++;
    sent_.emplace(id, request);
    return id;
  }
  Result<std::vector<ldap::Entry>> WaitSearch(int id) override {
    auto request = sent_.extract(id);
    if (request.empty()) return Fail("ldap: no request " + std::to_string(id) + " outstanding");
    return Search(request.mapped());
  }
  void Discard(int id) override { sent_.erase(id); }

 private:
  std::map<int, ldap::SearchRequest> sent_;
  int next_id_ = 1;
};

}  // namespace zt::testing
