// The scrubber's dump-text filter decides by structure, never by the text of
// a value. A data set of fixed structure (an unknown maker's sequence with
// nested items, a known sequence holding an unknown maker's value, private
// creators, group 6301, text values of every VR that the report rules
// change) takes its values from the input; printed and filtered, it keeps
// the same lines, by tag and depth, as the same data set with plain values,
// in every mode of the filter, and neither is refused. The code meanings
// hold the bracketed birth date amid their text: a report's filtered dump
// holds it nowhere (unless the date is its own rewrite).
//
// The values that the report rules change are written with a VR that the
// input picks (their own, another text VR, or bytes): the rules go by the
// tag, so a report's filtered dump holds each text, time and (non-strict)
// name as its rule writes it, and no date or date-time value that begins
// with the birth date, whatever VR carried it.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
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
  // The written VRs come from a number taken first, stepped as a linear
  // congruential generator for each value: the strings take what remains
  // of the input.
  explicit Values(FuzzedDataProvider *input)
      : input_(input), vrs_(input ? input->ConsumeIntegral<uint64_t>() : 0) {}
  std::string next() { return input_ ? input_->ConsumeRandomLengthString(200) : "x"; }
  // The VR that a value of the dictionary's VR own is written with.
  DcmEVR writtenVr(DcmEVR own) {
    if (!input_) return own;
    const DcmEVR vrs[] = {own, EVR_LO, EVR_SH, EVR_LT, EVR_ST, EVR_UT, EVR_UN, EVR_OB};
    vrs_ = vrs_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return vrs[vrs_ >> 61];
  }
  // The patient's birth date, which the code meanings quote.
  std::string birthDate;

 private:
  FuzzedDataProvider *input_;
  uint64_t vrs_;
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

// A value of a tag that the report rules look at, written with the VR that
// the input picks.
void putRuleValue(DcmItem *item, DcmTag tag, Values &v, const std::string &value) {
  const DcmEVR written = v.writtenVr(tag.getEVR());
  tag.setVR(DcmVR(written));
  if (written == EVR_OB || written == EVR_UN) {
    // The toolkit puts no bytes into a UN element by tag.
    DcmOtherByteOtherWord *bytes = new DcmOtherByteOtherWord(tag);
    bytes->putUint8Array(reinterpret_cast<const Uint8 *>(value.data()), static_cast<unsigned long>(value.size()));
    if (item->insert(bytes, true).bad()) delete bytes;
  } else {
    item->putAndInsertString(tag, value.c_str());
  }
}

// Values of the tags that the report rules look at, and a code. The dates
// begin with the birth date.
void putValues(DcmItem *item, Values &v) {
  putText(item, DcmTag(DCM_CodeValue), v);
  const std::string meaning = v.next() + "[" + v.birthDate + "]" + v.next();
  item->putAndInsertString(DcmTag(DCM_CodeMeaning), meaning.c_str());
  putRuleValue(item, DcmTag(DCM_PersonName), v, v.next());
  putRuleValue(item, DcmTag(DCM_TextValue), v, v.next());
  putRuleValue(item, DcmTag(DCM_Time), v, v.next());
  putRuleValue(item, DcmTag(DCM_Date), v, v.next() + "\\" + v.birthDate + v.next());
  putRuleValue(item, DcmTag(DCM_DateTime), v, v.birthDate + v.next());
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
  // A known maker's time, known by its creator alone.
  ds.putAndInsertString(DcmTag(0x0041, 0x0010, EVR_LO), "PAPYRUS");
  putRuleValue(&ds, DcmTag(0x0041, 0x1032, "PAPYRUS"), v, v.next());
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

// The value of a kept element line as the rules read it: from the bracket
// after the VR to the last closing bracket before the trailer; false when
// the line gives no text value.
bool lineValue(const std::string &line, size_t tagAt, std::string &value) {
  const size_t hash = line.rfind('#');
  if (line.size() < tagAt + 16 || line[tagAt + 15] != '[' || hash == std::string::npos) return false;
  const size_t close = line.rfind(']', hash);
  if (close == std::string::npos || close <= tagAt + 15) return false;
  value = line.substr(tagAt + 16, close - tagAt - 16);
  return true;
}

// Whether a date or date-time value (values part at backslashes) holds one
// that begins with the birth date, blanks before it aside. Only a date of
// eight digits whose third to sixth are not its rewrite's counts.
bool beginsWithBirthDate(const DumpFilterValues &values, const std::string &value) {
  const std::string bracketed = values.birthDate.c_str();
  if (bracketed.size() != 10) return false;
  const std::string date = bracketed.substr(1, 8);
  for (const char c : date)
    if (c < '0' || c > '9') return false;
  if (date.compare(2, 4, "0010") == 0) return false;
  size_t at = 0;
  while (true) {
    size_t stop = value.find('\\', at);
    if (stop == std::string::npos) stop = value.size();
    size_t from = at;
    while (from < stop && value[from] == ' ') from++;
    if (stop - from >= 8 && value.compare(from, 8, date) == 0) return true;
    if (stop == value.size()) return false;
    at = stop + 1;
  }
}

// The report rules' values in a kept element line, by its tag alone.
void checkRuleValues(const DumpFilterValues &values, const std::string &line, size_t tagAt) {
  const std::string tag = line.substr(tagAt, 11);
  std::string value;
  // An empty value, of whatever VR, holds nothing.
  if (!lineValue(line, tagAt, value)) {
    if (tag == "(0040,a160)" || tag == "(0040,a122)" || tag == "(0041,1032)" || tag == "(0040,a123)" ||
        tag == "(0040,a121)" || tag == "(0040,a120)")
      FUZZ_CHECK(line.compare(tagAt + 15, 20, "(no value available)") == 0);
    return;
  }
  if (tag == "(0040,a160)") FUZZ_CHECK(value == " ");
  if (tag == "(0040,a122)" || tag == "(0041,1032)") FUZZ_CHECK(value == "000000.00");
  if (tag == "(0040,a123)" && !values.strict)
    FUZZ_CHECK(value == "ANONYMOUS" ||
               (!values.patientId.empty() && strstr("ANONYMOUS", values.patientId.c_str()) != nullptr));
  if (tag == "(0040,a121)" || tag == "(0040,a120)") FUZZ_CHECK(!beginsWithBirthDate(values, value));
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
    if (report) checkRuleValues(values, line, open);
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
