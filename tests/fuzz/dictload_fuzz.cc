// pixscrub's quicker reader of the data dictionary (given with --dict-path)
// against the toolkit's own loader: any text the reader takes must load
// without an error in the toolkit and give its dictionary the very entries,
// in the same order, that the reader gives it.
#include "fuzz_util.h"
#include "pixscrub/dictload.h"
#include "tests/dictcontents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return -1;
  PlainDictionary plain;
  if (!parsePlainDictionary(reinterpret_cast<const char *>(data), size, plain)) return 0;
  for (const PlainDictionaryEntry &e : plain.entries) {
    FUZZ_CHECK(e.name && e.version && e.vr != EVR_UNKNOWN);
    FUZZ_CHECK(e.group <= 0xffff && e.upperGroup <= 0xffff && e.element <= 0xffff && e.upperElement <= 0xffff);
  }
  DcmDataDictionary toolkit(OFFalse, OFFalse), ours(OFFalse, OFFalse);
  FUZZ_CHECK(toolkit.loadDictionary(scratchFile().write(data, size)));
  addPlainDictionary(plain, ours);
  FUZZ_CHECK(dictionaryContents(toolkit) == dictionaryContents(ours));
  return 0;
}
