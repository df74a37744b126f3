// The trusted roots: built only from the trust folder, never from the
// system's default store. Each root is found by its subject name without
// being parsed (a DER walk to the name, cert.hpp) and parsed only when a
// chain check asks for that name, through a look-up method on the store:
// OpenSSL 3 spends about 110 µs parsing a certificate, and a trust folder
// may hold many that a handshake never needs. Unparsable roots are skipped.
// A pool is opaque here: the client (client.hpp) is what reads it.
#pragma once

#include <memory>
#include <string>

#include "telemetry/base/error.hpp"

namespace zt::tls {

class TrustPool;

// Lists `folder` (entries in ascending byte order of their names, hidden ones
// included) and adds each entry's file, read at folder + name. A failure to
// list or to read an entry (a sub-folder included) is returned.
Result<std::shared_ptr<TrustPool>> LoadTrustFolder(const std::string& folder);

}  // namespace zt::tls
