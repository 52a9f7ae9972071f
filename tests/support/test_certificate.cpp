#include "test_certificate.hpp"

#include "process.hpp"

std::string make_test_certificate(const std::string& cert_file, const std::string& key_file) {
    ProcessOptions o;
    // An EC key: made in milliseconds where RSA takes a busy machine seconds.
    o.args = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_file, "-out", cert_file,
              "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
    const ProcessResult r = run_process(o);
    return r.exit_code == 0 ? "" : "openssl failed: " + r.err;
}
