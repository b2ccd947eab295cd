// The quarantine: a file that the anonymising mode cannot process (its
// attribute probe, crop query or scrub failed, or it is no DICOM file) is
// not deleted but moved into the data directory's quarantine directory, out
// of every queue's and the export watcher's way, so that an administrator
// can recover or resend it. Never uploaded; bounded by age and total size,
// the oldest going first.
//
// A kept file is named "<entry time>.<n>.<name>": the time it entered in
// UTC as YYYYMMDD-HHMMSS, a number that keeps two files of the same name
// and second apart, and its own name. The directory is mode 0700, its
// files 0600.
#pragma once

#include <ctime>
#include <string>

namespace quarantine {

// Files that entered longer ago than this are removed.
constexpr time_t kMaxAgeSeconds = 30 * 24 * 3600;
// The total size bound without a setting (datadir::kQuarantineSize).
constexpr unsigned long long kDefaultMaxMiB = 2048;

// Moves the regular file at path into the quarantine of dataDir under the
// name above (name: the name to keep recognisable; its last 200 bytes at
// most). A rename where the quarantine is on the same file system, so that
// a stop at any point leaves the file in one of the two places; elsewhere a
// copy completed under a hidden name and renamed into place before the
// file goes. Then the bounds are applied (the new file stays). Returns 0
// with the kept path in *kept, or an error number: the file is where it was.
int admit(const char *dataDir, const std::string &path, const std::string &name, std::string *kept);

// Applies the bounds to the quarantine of dataDir: files that entered more
// than kMaxAgeSeconds ago go, then the oldest while the total size exceeds
// the bound; the file named keep stays whatever its size. At start-up
// (startUp) the hidden copies of an admission that a stop cut short go too.
// Each removal is printed on standard error. Returns how many files went.
int sweep(const char *dataDir, bool startUp, const std::string &keep = "");

// The bound in bytes: the setting's MiB, or the default when it is missing
// or no decimal number.
unsigned long long maxBytes(const char *dataDir);

// The time a kept file entered, from its name; 0 when the name has none.
time_t entryTime(const std::string &name);

}  // namespace quarantine
