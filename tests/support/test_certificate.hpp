#pragma once
// A self-signed certificate for 127.0.0.1 and its key (PEM, no passphrase),
// made by the openssl command as an operator would make one, for the tests of
// pages served over TLS. Returns "" when made, otherwise openssl's complaint.
#include <string>

std::string make_test_certificate(const std::string& cert_file, const std::string& key_file);
