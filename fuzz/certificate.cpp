// The block page's certificate as the web API's address serves it: whatever is accepted is one CA certificate
// in PEM, which is accepted again unchanged.
#include "fuzzcheck.h"

#include "checkercertificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(input), int(size));
    QString why;
    const QByteArray pem = certificate::caCertificatePem(content, &why);
    FUZZ_CHECK(pem.isEmpty() != why.isEmpty());
    if (!pem.isEmpty()) {
        FUZZ_CHECK(pem.startsWith("-----BEGIN CERTIFICATE-----\n"));
        FUZZ_CHECK(certificate::caCertificatePem(pem) == pem);
    }
    return 0;
}
