// Helpers shared by the fuzz targets: a property check that stops the run
// with a message, and a scratch file for parsers that take a path.
#pragma once

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A broken property is a finding like a crash. The message goes to the
// sanitizer's report channel, which libFuzzer keeps open when it closes the
// target's standard error (-close_fd_mask=2).
#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      __sanitizer_report_error_summary("fuzz property broken: " #condition " at " __FILE__); \
      abort();                                                                               \
    }                                                                                        \
  } while (0)

// One file per process under TMPDIR, mode 0600, rewritten for every input
// and removed when the process ends.
class ScratchFile {
 public:
  ScratchFile() {
    const char *dir = getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/edgefuzz.XXXXXX";
    int fd = mkstemp(&path_[0]);
    if (fd < 0) {
      perror("fuzz: mkstemp");
      abort();
    }
    close(fd);
  }
  ~ScratchFile() { unlink(path_.c_str()); }
  ScratchFile(const ScratchFile &) = delete;
  ScratchFile &operator=(const ScratchFile &) = delete;

  // The file's content becomes the bytes; its path.
  const char *write(const uint8_t *data, size_t size) {
    int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      perror("fuzz: open scratch file");
      abort();
    }
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n <= 0) {
        perror("fuzz: write scratch file");
        abort();
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    close(fd);
    return path_.c_str();
  }
  const char *path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// The process-wide scratch file: a static object, so its destructor runs
// when libFuzzer exits normally.
inline ScratchFile &scratchFile() {
  static ScratchFile file;
  return file;
}
