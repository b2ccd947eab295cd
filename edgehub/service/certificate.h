// The CA certificate of the cloud receivers that the service puts into its
// data directory.
#pragma once

// Puts the receiver certificate into the data directory when it is missing
// or empty; an existing certificate is never replaced.
void installReceiverCertificate(const char *dataDir);

// Replaces the built-in receiver certificate (PEM) that
// installReceiverCertificate writes; null restores the built-in one.
void setReceiverCertificate(const char *pem);
