// The attribute-dump parser over arbitrary tool output: every entry it
// keeps has a key and a value within one line, and a dump it trusts holds
// only keywords that were asked for, with values free of line breaks. The
// scan of a whole file's dump for named elements gives one verdict however
// the output is cut into pieces, and finds one only where a line holds a
// trailer's '#'.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/dicom/attrprobe.h"
#include "core/base/keyvalues.h"
#include "core/base/memory.h"
#include "fuzz_util.h"

static const char *const kKeywords[] = {"SOPClassUID", "StudyInstanceUID", "MIMETypeOfEncapsulatedDocument",
                                        "PatientName", "StudyDate", ""};

static bool askedFor(const char *key) {
  for (int i = 0; *kKeywords[i]; ++i)
    if (strcmp(key, kKeywords[i]) == 0) return true;
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return -1;
  // The dump as the probe reads it: no NUL left, no line added or lost, no
  // byte but a NUL changed.
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  std::string dump = attrDumpText(bytes);
  FUZZ_CHECK(dump.size() <= size && dump.find('\0') == std::string::npos);
  auto without = [](const std::string &text) {
    std::string out;
    for (char ch : text)
      if (ch != '\0' && ch != ' ') out += ch;
    return out;
  };
  FUZZ_CHECK(without(dump) == without(bytes));
  FUZZ_CHECK(std::count(dump.begin(), dump.end(), '\n') == std::count(bytes.begin(), bytes.end(), '\n'));
  DumpElementScan whole;
  whole.feed(bytes.data(), bytes.size());
  const bool named = whole.finish();
  FUZZ_CHECK(!named || bytes.find('#') != std::string::npos);
  const size_t cut = size ? data[0] % size : 0;
  DumpElementScan pieces;
  for (size_t at = 0; at < size; at += cut + 1) pieces.feed(bytes.data() + at, std::min(cut + 1, size - at));
  FUZZ_CHECK(pieces.finish() == named);

  Memory pool;
  KeyValues<char> map(64);
  int trusted = parseAttrDump(&dump[0], &map, &pool, kKeywords, EDGE_SOURCE_DIR "/data/dicom.dic");
  FUZZ_CHECK(trusted == 0 || trusted == 1);
  int count = 0;
  char **keys = map.keys(&count, &pool, 1);
  FUZZ_CHECK(count >= 0 && count <= static_cast<int>(size / 16));  // each entry needs a line of 16 bytes
  for (int i = 0; i < count; ++i) {
    FUZZ_CHECK(*keys[i] && !strpbrk(keys[i], " \n"));
    const char *value = map.get(keys[i], nullptr);
    FUZZ_CHECK(value != nullptr && !strchr(value, '\n') && strlen(value) < size);
    // What a trusted dump gives was printed for the keyword asked for, on
    // a line of its own: no CR from a value cut it.
    if (trusted) FUZZ_CHECK(askedFor(keys[i]) && !strchr(keys[i], '\r') && !strchr(value, '\r'));
  }
  return 0;
}
