// Protected texts: short secrets (display names, command lines, the text
// behind the file channels' pre-shared key) in a printable, file- and
// URL-friendly form that the cloud service computes the same way.
//
// Current form: "~" and the URL-safe base64 of an 8-byte nonce followed by
// the text enciphered with ChaCha8. Legacy form (no "~"): the URL-safe
// base64 of the text padded with blanks to 8-byte blocks and enciphered with
// DES-ECB under the legacy key.
//
// Results are ring texts (core/base/memory.h); an empty or null input gives "".
#pragma once

char *protectText(const char *text);
char *protectTextLegacy(const char *text);
// Reads a text starting with "~" in the current form and any other in the
// legacy form. Trailing white space of the plain text is removed, so the
// legacy padding vanishes. A wrong key or a text that was never protected
// gives garbage, not an error.
char *unprotectText(const char *text);
