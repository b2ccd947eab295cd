// File names built from outside values (HL7 fields, cloud answers): one
// encoder for every writer and every reader that looks the file up again,
// so that both sides agree on the name.
#pragma once

#include <string>

// The value as one file name that stays inside its directory: letters,
// digits, '-', '_' and '.' stay, every other byte becomes "%XX" (upper-case
// hex), and so does a leading '.' or '-' (no hidden names, never "." or
// "..", never taken for an option).
// Values of the usual kind (UIDs, ids, accession numbers) come out as they
// went in. An encoding longer than kSafeNameMax is cut and ends in "~" and
// a hash of the whole value, so that the name stays short enough for any
// file system and distinct values still give distinct names. An empty value
// gives an empty text.
std::string safeFileName(const std::string &value);

constexpr size_t kSafeNameMax = 160;

// 1 when name is a plain name as safeFileName and the fixed parts around it
// make them: not empty, no leading '.' or '-', only letters, digits and
// "._-%~". Such a name needs no quoting anywhere (a shell word, an sftp
// command, a command line).
int isPlainFileName(const char *name);
