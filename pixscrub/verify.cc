/*
 * Checks a written output against what the de-identification meant it to hold. noteBefore must run
 * first on the input data set: it builds one entry per tag from the anonymize table's rows outside
 * private blocks and from the tags that the marks and the pseudonym write, keeping each tag's
 * top-level value and, for a tag that a row replaces, every value at any depth that the
 * replacement changes. noteAfter then keeps the expected top-level values of the data set as it is
 * to be written. verify checks the output's meta header bytes, loads the output, compares every
 * entry and finally walks every depth for leftovers. Values are compared through comparable.
 */
#include "pixscrub/verify.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcsequen.h"
#include "dcmtk/dcmdata/dcvr.h"
#include "pixscrub/anonymize.h"
#include "pixscrub/dumpprint.h"

namespace {

// Tags that the marks and the pseudonym write.
const DcmTagKey kWrittenTags[] = {DCM_PatientIdentityRemoved, DCM_LongitudinalTemporalInformationModified,
                                  DCM_BurnedInAnnotation, DCM_DeidentificationMethod, DCM_ManufacturerModelName,
                                  DCM_NumberOfFrames, DCM_PatientID, DCM_PatientName, DCM_AccessionNumber};

// A value as the dump round trip keeps it: the dump turns CR and LF into
// blanks, and padding is no part of it.
OFString comparable(const OFString &value) {
  OFString text = value;
  for (size_t i = 0; i < text.length(); i++)
    if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
  // Leading and trailing blanks and NULs are trimmed, so " AB\0" gives "AB", and a value of only
  // padding gives an empty text.
  size_t start = 0, end = text.length();
  while (start < end && (text[start] == ' ' || text[start] == '\0')) start++;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\0')) end--;
  return text.substr(start, end - start);
}

// True only when key is an element of item itself, not a nested one; a value that cannot be read
// as text counts as empty.
bool topLevelValue(DcmItem &item, const DcmTagKey &key, OFString &value) {
  DcmElement *element = NULL;
  if (item.findAndGetElement(key, element, OFFalse).bad() || element == NULL) return false;
  OFString text;
  if (element->getOFStringArray(text).bad()) text.clear();
  value = comparable(text);
  return true;
}

// The tags that a pseudonym sets at the top level.
const DcmTagKey kPseudonymTags[] = {DCM_PatientID, DCM_PatientName, DCM_AccessionNumber};

// Calls visit(element, depth) for every element of item and of its
// sequences' items, at any depth (0: item's own elements).
template <typename Visit>
bool everyElement(DcmItem &item, int depth, Visit &visit) {
  // The walk stops at the first element for which visit returns false and passes false up through
  // every level.
  for (unsigned long i = 0; i < item.card(); i++) {
    DcmElement *element = item.getElement(i);
    if (!visit(*element, depth)) return false;
    // visit sees a sequence element itself before the elements of its items, which are visited at
    // depth + 1.
    if (element->ident() != EVR_SQ) continue;
    DcmSequenceOfItems *sequence = static_cast<DcmSequenceOfItems *>(element);
    for (unsigned long j = 0; j < sequence->card(); j++)
      if (!everyElement(*sequence->getItem(j), depth + 1, visit)) return false;
  }
  return true;
}

// Two bytes as a little-endian number: 02 00 gives 0x0002.
Uint16 le16(const unsigned char *p) { return static_cast<Uint16>(p[0] | (p[1] << 8)); }
Uint32 le32(const unsigned char *p) {
  return static_cast<Uint32>(p[0]) | (static_cast<Uint32>(p[1]) << 8) | (static_cast<Uint32>(p[2]) << 16) |
         (static_cast<Uint32>(p[3]) << 24);
}

}  // namespace

// Returns 1 only when the file starts with a 128-byte preamble and "DICM", and its meta group
// length equals the bytes that the other group 0002 elements take; otherwise 0, with the reason in
// problem. The walk ends at end of file or at the first element of another group.
int metaHeaderIsSound(const char *path, OFString &problem) {
  FILE *file = fopen(path, "rb");
  if (file == NULL) {
    problem = OFString("cannot read ") + path;
    return 0;
  }
  unsigned char head[132];
  const bool framed = fread(head, 1, sizeof head, file) == sizeof head && memcmp(head + 128, "DICM", 4) == 0;
  unsigned long long groupLength = 0, counted = 0;
  bool haveLength = false;
  int result = framed ? 1 : 0;
  if (!framed) problem = "no DICOM file header";
  // Explicit VR little endian, as the meta header always is.
  while (result) {
    unsigned char tag[8];
    const size_t got = fread(tag, 1, sizeof tag, file);
    if (got == 0) break;
    // The first tag outside group 0002 ends the meta header and the walk.
    if (got < 4 || le16(tag) != 0x0002) break;
    if (got < 8) {
      problem = "meta header cut short";
      result = 0;
      break;
    }
    const char vr[3] = {static_cast<char>(tag[4]), static_cast<char>(tag[5]), '\0'};
    // In the short form the 2-byte length follows the VR, so an element takes 8 header bytes plus
    // its value.
    unsigned long long length = le16(tag + 6), size = 8;
    // The extended form has two reserved bytes (the ones read as length above), then a 4-byte
    // length: 12 header bytes.
    if (DcmVR(vr).usesExtendedLengthEncoding()) {
      unsigned char extended[4];
      if (fread(extended, 1, 4, file) != 4) {
        problem = "meta header cut short";
        result = 0;
        break;
      }
      length = le32(extended);
      size = 12;
    }
    // The group length element itself is not counted and must hold exactly 4 bytes.
    if (le16(tag + 2) == 0x0000) {
      unsigned char value[4];
      if (length != 4 || fread(value, 1, 4, file) != 4) {
        problem = "meta header group length is no 4-byte value";
        result = 0;
        break;
      }
      groupLength = le32(value);
      haveLength = true;
      continue;
    }
    // Example: a UI element of length 20 adds 8 + 20 = 28.
    counted += size + length;
    if (fseek(file, static_cast<long>(length), SEEK_CUR) != 0) {
      problem = "meta header cut short";
      result = 0;
    }
  }
  fclose(file);
  // A header without a group length, or with one that differs from the count, is refused, and the
  // message gives both numbers.
  if (result && (!haveLength || groupLength != counted)) {
    char text[96];
    snprintf(text, sizeof text, "meta header group length %llu, its elements take %llu", groupLength, counted);
    problem = text;
    result = 0;
  }
  return result;
}

void OutputCheck::noteBefore(DcmDataset &dataset, bool strict, bool pseudonym) {
  // Each call starts afresh, so entries of an earlier data set never carry over.
  entries_.clear();
  index_.clear();
  const OFVector<AnonymizeRow> table = buildAnonymizeTable(&dataset);
  // The row that gives each tag a new value.
  std::map<DcmTagKey, const AnonymizeRow *> replacing;
  // Each tag gets a single entry, found through index_; its before value is taken when the first
  // row naming it is added.
  auto add = [&](const DcmTagKey &key, bool removed) {
    const auto known = index_.find(key);
    if (known != index_.end()) {
      // A tag of several rows is removed when any of them removes it.
      if (removed) entries_[known->second].removed = true;
      return;
    }
    Entry entry;
    entry.key = key;
    entry.removed = removed;
    entry.before = topLevelValue(dataset, key, entry.beforeValue);
    index_[key] = entries_.size();
    entries_.push_back(entry);
  };
  for (size_t i = 0; i < table.size(); i++) {
    const AnonymizeRow &row = table[i];
    if (row.block != 0) continue;  // private blocks: the dump filter drops their creators
    for (const DcmTagKey &key : rowTags(row)) {
      // A row with an empty replacement removes its tags; outside strict mode only rows with flag
      // 1 count as removing.
      add(key, row.replacement[0] == '\0' && (strict || row.flag == 1));
      // The first row that gives a tag a replacement is the one used for its values below.
      if (row.replacement[0] != '\0' && replacing.find(key) == replacing.end()) replacing[key] = &row;
    }
  }
  // Written tags are added without the removed mark; a tag already in the table keeps the mark it
  // has.
  for (const DcmTagKey &key : kWrittenTags) add(key, false);
  // The pseudonym tags are among the written tags, so index_ already holds each of them here.
  if (pseudonym)
    for (const DcmTagKey &key : kPseudonymTags) entries_[index_[key]].pseudonymWrites = true;

  // Every value at any depth that its row changes must be gone after.
  auto note = [&](DcmElement &element, int) {
    const auto row = replacing.find(element.getTag());
    if (row == replacing.end()) return true;
    OFString value, result;
    if (element.getOFStringArray(value).bad() || value.empty()) return true;
    // A value whose replacement cannot be computed is not noted.
    if (!replacementValue(&dataset, *row->second, value, strict, result)) return true;
    const OFString was = comparable(value);
    // Only values that the replacement actually changes are noted: a value replaced by itself is
    // not, so the later check never refuses a value that is meant to stay.
    if (!was.empty() && was != comparable(result)) entries_[index_[row->first]].replaced.insert(was);
    return true;
  };
  everyElement(dataset, 0, note);
  noted_ = true;
}

// Records, for each entry, whether its tag is at the top level of the data set to be written, and
// its comparable value.
void OutputCheck::noteAfter(DcmItem &dataset) {
  for (Entry &e : entries_) e.after = topLevelValue(dataset, e.key, e.afterValue);
}

bool OutputCheck::checkEveryDepth(DcmItem &item, int depth, OFString &error) const {
  auto check = [&](DcmElement &element, int at) {
    const auto found = index_.find(element.getTag());
    if (found == index_.end()) return true;
    const Entry &e = entries_[found->second];
    // A removed tag at the top level is judged by verify's comparison of entries; here it fails
    // only when found inside a sequence item.
    if (e.removed && at > 0) {
      error += "output check: " + e.key.toString() + " is left inside a sequence item\n";
      return false;
    }
    // Top-level pseudonym tags are skipped because the pseudonym sets them; the same tags nested
    // in items are still checked.
    if (e.replaced.empty() || (at == 0 && e.pseudonymWrites)) return true;
    OFString value;
    if (element.getOFStringArray(value).bad()) return true;
    if (e.replaced.count(comparable(value)) != 0) {
      error += "output check: " + e.key.toString() + " still holds a value that the de-identification replaced\n";
      return false;
    }
    return true;
  };
  return everyElement(item, depth, check);
}

bool OutputCheck::verify(const OFString &outputPath, OFString &error) const {
  OFString problem;
  if (!metaHeaderIsSound(outputPath.c_str(), problem)) {
    error += "output check: " + problem + "\n";
    return false;
  }
  DcmFileFormat output;
  const OFCondition loaded = output.loadFile(outputPath.c_str());
  if (loaded.bad()) {
    error += OFString("output check: cannot read the output: ") + loaded.text() + "\n";
    return false;
  }
  DcmMetaInfo *meta = output.getMetaInfo();
  for (unsigned long i = 0; meta != NULL && i < meta->card(); i++) {
    // Any meta element that isKeptMetaElement refuses fails the check, and the message names the
    // first one found.
    if (!isKeptMetaElement(*meta->getElement(i))) {
      error += "output check: meta header holds " + meta->getElement(i)->getTag().toString() + "\n";
      return false;
    }
  }
  // Without noteBefore only the meta header and the loading of the file are checked.
  if (!noted_) return true;

  DcmDataset &dataset = *output.getDataset();
  for (const Entry &e : entries_) {
    OFString value;
    const bool present = topLevelValue(dataset, e.key, value);
    // An entry matches when its presence equals the noted after state and, when present, the value
    // equals the noted one.
    bool right = present == e.after && (!present || value == e.afterValue);
    // The report rules change values once more; they must then at least
    // no longer be what came in.
    if (!right && reportRules_ && present && e.after)
      right = !e.before || e.beforeValue.empty() || value != e.beforeValue || e.beforeValue == e.afterValue;
    // Example with report rules: before "SMITH", after "ANON", output "ANON-2" passes because it
    // differs from "SMITH"; output "SMITH" fails, unless the after value was "SMITH" too.
    if (!right) {
      error += "output check: " + e.key.toString() + " does not carry what the de-identification gave it\n";
      return false;
    }
  }
  // The walk over every depth comes last and starts at depth 0.
  return checkEveryDepth(dataset, 0, error);
}
