// The scrubber's dump-text filter decides by structure, never by the text of
// a value. A data set of fixed structure (an unknown maker's sequence with
// nested items, a known sequence holding an unknown maker's value, private
// creators, group 6301, text values of every VR that the report rules
// change) takes its values from the input; printed and filtered, it keeps
// the same lines, by tag and depth, as the same data set with plain values,
// in every mode of the filter, and neither is refused. The code meanings
// hold the bracketed birth date amid their text: a report's filtered dump
// holds it nowhere (unless the date is its own rewrite).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dctk.h"
#include "fuzz_util.h"
#include "pixscrub/dumpfilter.h"
#include "pixscrub/dumpprint.h"

namespace {

// The values of one data set, taken in a fixed order.
class Values {
 public:
  explicit Values(FuzzedDataProvider *input) : input_(input) {}
  std::string next() { return input_ ? input_->ConsumeRandomLengthString(200) : "x"; }
  // The patient's birth date, which the code meanings quote.
  std::string birthDate;

 private:
  FuzzedDataProvider *input_;
};

DcmTag privateTag(Uint16 group, Uint16 element, const char *creator, DcmEVR vr) {
  DcmTag tag(group, element, creator);
  tag.setVR(DcmVR(vr));
  return tag;
}

void putText(DcmItem *item, const DcmTag &tag, Values &v) {
  const std::string value = v.next();
  item->putAndInsertString(tag, value.c_str());
}

void putBytes(DcmItem *item, const DcmTag &tag, Values &v) {
  const std::string value = v.next();
  item->putAndInsertUint8Array(tag, reinterpret_cast<const Uint8 *>(value.data()),
                               static_cast<unsigned long>(value.size()));
}

// Text values of the VRs that the report rules look at, and a code.
void putValues(DcmItem *item, Values &v) {
  putText(item, DcmTag(DCM_CodeValue), v);
  const std::string meaning = v.next() + "[" + v.birthDate + "]" + v.next();
  item->putAndInsertString(DcmTag(DCM_CodeMeaning), meaning.c_str());
  putText(item, DcmTag(DCM_PersonName), v);
  putText(item, DcmTag(DCM_TextValue), v);
  putText(item, DcmTag(DCM_Time), v);
  putText(item, DcmTag(DCM_Date), v);
}

void build(DcmDataset &ds, Values &v) {
  ds.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.88.33");
  putText(&ds, DcmTag(DCM_StudyDate), v);
  putText(&ds, DcmTag(DCM_StudyTime), v);
  putText(&ds, DcmTag(DCM_StudyDescription), v);
  putText(&ds, DcmTag(DCM_PatientName), v);
  putText(&ds, DcmTag(DCM_PatientID), v);
  v.birthDate = v.next();
  ds.putAndInsertString(DCM_PatientBirthDate, v.birthDate.c_str());
  // An unknown maker's block: its sequence nests a known one.
  ds.putAndInsertString(DcmTag(0x0071, 0x0010, EVR_LO), "FUZZ MAKER");
  const DcmTag unknownSequence = privateTag(0x0071, 0x1010, "FUZZ MAKER", EVR_SQ);
  for (int i = 0; i < 2; ++i) {
    DcmItem *item = nullptr;
    ds.findOrCreateSequenceItem(unknownSequence, item, -2);
    if (!item) continue;
    putValues(item, v);
    DcmItem *inner = nullptr;
    item->findOrCreateSequenceItem(DCM_ContentSequence, inner, -2);
    if (inner) putValues(inner, v);
  }
  putText(&ds, privateTag(0x0071, 0x1020, "FUZZ MAKER", EVR_LO), v);
  putBytes(&ds, privateTag(0x0071, 0x1030, "FUZZ MAKER", EVR_OB), v);
  // A known sequence whose items hold an unknown maker's values.
  for (int i = 0; i < 2; ++i) {
    DcmItem *item = nullptr;
    ds.findOrCreateSequenceItem(DCM_ContentSequence, item, -2);
    if (!item) continue;
    putValues(item, v);
    item->putAndInsertString(DcmTag(0x0073, 0x0010, EVR_LO), "OTHER MAKER");
    putText(item, privateTag(0x0073, 0x1001, "OTHER MAKER", EVR_LO), v);
  }
  ds.putAndInsertString(DcmTag(0x6301, 0x0010, EVR_LO), "KRETZ_PRIVATE");
  putText(&ds, privateTag(0x6301, 0x1010, "KRETZ_PRIVATE", EVR_LO), v);
  putText(&ds, DcmTag(DCM_ImageComments), v);
}

// Whether a report's filtered dump holds the birth date as it came: only a
// date of eight digits can stand for itself there, and only one whose
// third to sixth digits are not already those of its rewrite.
bool birthDateLeft(const DumpFilterValues &values, const OFString &kept) {
  const std::string date = values.birthDate.c_str();
  if (!values.structuredReport || date.size() != 10) return false;
  for (size_t i = 1; i < 9; i++)
    if (date[i] < '0' || date[i] > '9') return false;
  if (date.compare(3, 4, "0010") == 0) return false;
  return std::string(kept.c_str()).find(date) != std::string::npos;
}

// The kept lines of the filtered print, as "<indent>(gggg,eeee)".
bool keptLines(DcmDataset &ds, bool report, bool strict, std::vector<std::string> *lines) {
  std::ostringstream printed;
  OFList<OFString> none;
  printDump(ds, printed, 0, nullptr, nullptr, none);
  DumpFilterValues values = dumpFilterValuesOf(&ds, strict);
  values.structuredReport = report;
  OFString kept, problem;
  if (!filterDumpText(printed.str().c_str(), values, kept, problem)) return false;
  FUZZ_CHECK(!birthDateLeft(values, kept));
  std::istringstream in(kept.c_str());
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.find('(');
    if (open == std::string::npos || line.find_first_not_of(' ') != open) {
      lines->push_back(line);  // a comment or an empty line, as printed
      continue;
    }
    lines->push_back(line.substr(0, open + 11));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("DCMDICTPATH", EDGE_SOURCE_DIR "/data/dicom.dic", 1);
  OFLog::configure(OFLogger::OFF_LOG_LEVEL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool report = input.ConsumeBool(), strict = input.ConsumeBool();
  Values fuzzed(&input), plain(nullptr);
  DcmDataset mutated, reference;
  build(mutated, fuzzed);
  build(reference, plain);
  std::vector<std::string> got, want;
  FUZZ_CHECK(keptLines(reference, report, strict, &want));
  FUZZ_CHECK(keptLines(mutated, report, strict, &got));
  FUZZ_CHECK(got == want);
  return 0;
}
