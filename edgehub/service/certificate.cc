/*
 * Keeps one receiver CA certificate as PEM text, shared under a mutex. It starts as the built-in
 * text and setReceiverCertificate swaps it. installReceiverCertificate writes whatever is current
 * into the data directory, so a replacement only lands if it is set before that call.
 */
#include "edgehub/service/certificate.h"

#include <mutex>
#include <string>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/text.h"

// The CA certificate against which the receivers' TLS certificates are
// verified. A deployment provides its receiving service's CA here (or
// through setReceiverCertificate before the data directory is set).
static const char kBuiltInReceiverCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBwDCCAWegAwIBAgIUVov0ZTd28nOzVrRBePbZK+Fvbp0wCgYIKoZIzj0EAwIw\n"
    "LjEPMA0GA1UECgwGWm9ydmlrMRswGQYDVQQDDBJab3J2aWsgUmVjZWl2ZXIgQ0Ew\n"
    "HhcNMjYxMjE0MTU1MDE1WhcNNDYxMjA5MTU1MDE1WjAuMQ8wDQYDVQQKDAZab3J2\n"
    "aWsxGzAZBgNVBAMMElpvcnZpayBSZWNlaXZlciBDQTBZMBMGByqGSM49AgEGCCqG\n"
    "SM49AwEHA0IABJXZ7Tz+mziiVOuzZ6h8/ybciHbjkb1X1uxcv35lG0BfjjJKOoXE\n"
    "PDFTFGiaT6AjKRdfZMVz6+vFc0nSJWQtQdijYzBhMB0GA1UdDgQWBBR4qd0QiJju\n"
    "f2YtxmcOmSpjZbFHVDAfBgNVHSMEGDAWgBR4qd0QiJjuf2YtxmcOmSpjZbFHVDAP\n"
    "BgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIBBjAKBggqhkjOPQQDAgNHADBE\n"
    "AiACXXYBUBP5IezLkWqvYi3OoOo1uk+84sfw85WqJ7m2SQIgBED7J0aXwIf533QK\n"
    "cwg7pwuGxSAn/eIGaPhF0gZGA1g=\n"
    "-----END CERTIFICATE-----\n";

static std::mutex certificateLock;
static std::string receiverCertificate = kBuiltInReceiverCertificate;

void setReceiverCertificate(const char *pem) {
  std::lock_guard<std::mutex> hold(certificateLock);
  receiverCertificate = pem ? pem : kBuiltInReceiverCertificate;
}

void installReceiverCertificate(const char *dataDir) {
  // Checked before the lock is taken: an empty directory name, or a certificate file that already
  // has data, returns without writing.
  if (isEmpty(dataDir) || fileHasData(dataDir, datadir::kCertificate)) return;
  std::lock_guard<std::mutex> hold(certificateLock);
  // A certificate set to an empty string writes nothing, so the file stays missing.
  if (!receiverCertificate.empty()) writeTxt(dataDir, datadir::kCertificate, receiverCertificate.c_str());
}
