// The DICOM and HL7 file tests and the meta-element reader over arbitrary
// files (anything can land in the export and receive directories).
#include <cstring>
#include <string>

#include "core/dicom/dicomfile.h"
#include "fuzz_util.h"

static unsigned le16(const uint8_t *b) { return b[0] | b[1] << 8; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return -1;
  const char *path = scratchFile().write(data, size);

  // The file tests read only their few bytes: check them against those.
  bool dicm = size >= 132 && memcmp(data + 128, "DICM", 4) == 0;
  bool meta = size >= 132 && le16(data) == 2 && le16(data + 2) <= 2;
  int isDicom = isDicomFile(path, "");
  FUZZ_CHECK(isDicom == (dicm || meta));
  FUZZ_CHECK(isHl7File(path, "") == (size >= 4 && memcmp(data, "MSH|", 4) == 0));

  // Meta elements: cut to the buffer, always terminated, never past it.
  // The element number to look for comes from the input as well.
  unsigned asked = size >= 2 ? le16(data + size - 2) : 0;
  for (unsigned element : {2u, 0x10u, asked}) {
    for (size_t bufferSize : {1u, 65u, 1100u}) {
      std::string buffer(bufferSize, '\x7f');
      char *value = getMetaElement(path, &buffer[0], bufferSize, element);
      if (!value) continue;
      FUZZ_CHECK(value == &buffer[0] && isDicom);
      FUZZ_CHECK(strnlen(value, bufferSize) < bufferSize);
      // The value's bytes are the file's own.
      FUZZ_CHECK(!*value || memmem(data, size, value, strlen(value)) != nullptr);
    }
  }
  char sopClass[128], sopInstance[128];
  char *klass = getMediaSopClassUid(path, sopClass, sizeof sopClass);
  getMediaSopInstanceUid(path, sopInstance, sizeof sopInstance);
  FUZZ_CHECK(isStructuredReport(path) == (klass && strncmp(klass, "1.2.840.10008.5.1.4.1.1.88", 26) == 0));
  return 0;
}
