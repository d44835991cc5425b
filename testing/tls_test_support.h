// Test-only: a throw-away certificate authority and a server certificate it signs, made with
// OpenSSL at run time so no key material lives in the repository.
#pragma once

#include <string>

namespace velkor::test {

struct TestPki {
  std::string ca_cert_pem;      // trust this to accept the server
  std::string server_cert_pem;  // for 127.0.0.1 (IP address in subjectAltName), signed by the CA
  std::string server_key_pem;
};

// Throws std::runtime_error when OpenSSL fails.
TestPki make_test_pki();

}  // namespace velkor::test
