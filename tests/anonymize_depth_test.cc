// De-identification at every depth, end to end: a file made by dump2dcm
// carries every attribute of the de-identification table at the top level,
// inside an item of a sequence and inside an item of a sequence of that
// item, plus patient names in other character sets and values with line
// breaks inside a code sequence. The real pixscrub runs it through the
// non-pixel and the pixel path in both modes; every occurrence comes out
// as the top-level one does, and references to a UID follow its new value.

#include <map>
#include <string>
#include <vector>

#include "core/dicom/dicomfile.h"
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dctk.h"
#include "pixscrub/anonymize.h"
#include "platform/process.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

const std::string kProcessDir = EDGE_PROCESS_DIR;
const std::string kDictionary = std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic";

// The top level, an item of kOuter, and an item of kInner inside that item.
constexpr int kDepths = 3;
const DcmTagKey kOuter = DCM_ReferencedSeriesSequence;
const DcmTagKey kInner = DCM_ReferencedInstanceSequence;
const char kUidRoot[] = "1.2.826.0.1.3680043.9.7.";

// The rows the file can carry: group 0002 belongs to the meta header, and
// dump2dcm drops the trailing padding.
bool carried(const AnonymizeRow &row) {
  return row.block == 0 && row.tag.getGroup() != 0x0002 && row.tag != DCM_DataSetTrailingPadding;
}

bool isUidRow(const AnonymizeRow &row) { return strcmp(row.replacement, kGenerateUid) == 0; }
bool isDeletion(const AnonymizeRow &row) { return row.replacement[0] == '\0'; }

std::string padded(size_t n) {
  char text[8];
  snprintf(text, sizeof text, "%03zu", n);
  return text;
}

// What row i of the table holds at depth d of the input: a value of the
// attribute's kind, distinct per row and depth where the kind allows. Dates,
// date-times and birth dates differ per depth so that each occurrence shows
// that it kept its own year or decade. A reference to an instance inside
// the items names the top-level instance, and the study inside the first
// item is the top-level study.
std::string inputValue(size_t i, const AnonymizeRow &row, int depth) {
  const DcmTagKey key = row.tag;
  if (isUidRow(row)) {
    if ((key == DCM_ReferencedSOPInstanceUID && depth > 0) || (key == DCM_StudyInstanceUID && depth == 1))
      return kUidRoot + padded(key == DCM_StudyInstanceUID ? i : 0) + ".0";
    if (key == DCM_SOPInstanceUID) return std::string(kUidRoot) + "000.0";
    return kUidRoot + padded(i) + "." + std::to_string(depth);
  }
  if (key == DCM_PatientBirthDate) return std::vector<std::string>{"19850815", "19671231", "1972"}[depth];
  const std::string tag = padded(i) + "D" + std::to_string(depth);
  switch (DcmTag(key).getEVR()) {
    case EVR_DA:
      return std::vector<std::string>{"20230815", "20190612", "20110304"}[depth];
    case EVR_DT:
      return std::vector<std::string>{"20230815123456.5", "20190612101010", "2011030405"}[depth];
    case EVR_TM:
      return "123456.5";
    case EVR_AS:
      return "042Y";
    case EVR_DS:
    case EVR_FD:
    case EVR_FL:
      return "1.5";
    case EVR_IS:
    case EVR_US:
    case EVR_SS:
    case EVR_UL:
    case EVR_SL:
    case EVR_xs:
      return "4";
    case EVR_OB:
    case EVR_OW:
    case EVR_ox:
    case EVR_UN:
      return "0102\\0304";
    case EVR_PN:
      return "Name" + tag + "^Given";
    case EVR_CS:
    case EVR_AE:
      return "CS" + tag;
    default:
      return "IDENT" + tag;
  }
}

// The VR written into the dump for key.
std::string dumpVr(const DcmTagKey &key) {
  const DcmEVR vr = DcmTag(key).getEVR();
  if (vr == EVR_ox || vr == EVR_UN) return "OW";
  if (vr == EVR_xs) return "US";
  return DcmVR(vr).getVRName();
}

std::string tagText(const DcmTagKey &key) {
  char text[16];
  snprintf(text, sizeof text, "(%04x,%04x)", key.getGroup(), key.getElement());
  return text;
}

// One element line (or a sequence of one item holding a code value).
std::string dumpLine(const DcmTagKey &key, const std::string &value, const std::string &indent) {
  if (DcmTag(key).getEVR() == EVR_SQ)
    return indent + tagText(key) + " SQ\n" + indent + "  (fffe,e000) na\n" + indent + "    (0008,0100) SH [C" +
           value + "]\n" + indent + "  (fffe,e00d) na\n" + indent + "(fffe,e0dd) na\n";
  return indent + tagText(key) + " " + dumpVr(key) + " [" + value + "]\n";
}

const std::string kIso2022Name = "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B";
const std::string kUtf8Name = "M\xc3\xbcller^J\xc3\xbcrgen";

// A code sequence at the top level whose items bring their own character
// sets: a patient name in ISO 2022 with escapes, one in UTF-8, and values
// with line breaks (dump2dcm turns "\n" into CR LF).
std::string codeSequenceItems() {
  return "(0008,1032) SQ\n"
         "  (fffe,e000) na\n"
         "    (0008,0005) CS [\\ISO 2022 IR 87]\n"
         "    (0008,0100) SH [X1]\n"
         "    (0008,0102) SH [99LOCAL]\n"
         "    (0008,0104) LO [first code]\n"
         "    (0010,0010) PN [" + kIso2022Name + "]\n"
         "  (fffe,e00d) na\n"
         "  (fffe,e000) na\n"
         "    (0008,0005) CS [ISO_IR 192]\n"
         "    (0008,0100) SH [X2]\n"
         "    (0008,0102) SH [99LOCAL]\n"
         "    (0010,0010) PN [" + kUtf8Name + "]\n"
         "    (0010,4000) LT [comment line\\nsecond line]\n"
         "    (0018,0010) LO [agent line\\nbolus line]\n"
         "  (fffe,e00d) na\n"
         "(fffe,e0dd) na\n";
}

struct Fixture {
  OFVector<AnonymizeRow> table;
  std::string dump;
};

Fixture makeFixture() {
  Fixture f;
  DcmDataset empty;
  f.table = buildAnonymizeTable(&empty);
  std::string levels[kDepths];
  const std::string indents[kDepths] = {"", "    ", "        "};
  for (int d = 0; d < kDepths; d++) {
    for (size_t i = 0; i < f.table.size(); i++)
      if (carried(f.table[i])) levels[d] += dumpLine(f.table[i].tag, inputValue(i, f.table[i], d), indents[d]);
  }
  std::string pixels;
  for (int i = 0; i < 256; i++) pixels += i ? "\\c8" : "c8";
  f.dump = "(0002,0010) UI =LittleEndianExplicit\n"
           "(0008,0005) CS [ISO_IR 192]\n"
           "(0008,0016) UI =SecondaryCaptureImageStorage\n"
           "(0008,0060) CS [OT]\n" +
           levels[0] + codeSequenceItems() + tagText(kOuter) + " SQ\n  (fffe,e000) na\n" + levels[1] + "    " +
           tagText(kInner) + " SQ\n      (fffe,e000) na\n" + levels[2] +
           "      (fffe,e00d) na\n    (fffe,e0dd) na\n  (fffe,e00d) na\n(fffe,e0dd) na\n"
           "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 16\n(0028,0011) US 16\n"
           "(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
           "(7fe0,0010) OB " + pixels + "\n";
  return f;
}

// The items at each depth of a loaded file.
bool levelsOf(DcmDataset *dataset, DcmItem *levels[kDepths]) {
  levels[0] = dataset;
  levels[1] = levels[2] = nullptr;
  dataset->findAndGetSequenceItem(kOuter, levels[1], 0);
  if (levels[1]) levels[1]->findAndGetSequenceItem(kInner, levels[2], 0);
  return levels[1] && levels[2];
}

// What an element holds in item itself, in a form to compare.
std::string fingerprint(DcmItem *item, const DcmTagKey &key) {
  DcmElement *element = nullptr;
  if (item->findAndGetElement(key, element, OFFalse).bad() || !element) return "<absent>";
  if (element->ident() == EVR_SQ) {
    auto *sequence = static_cast<DcmSequenceOfItems *>(element);
    std::string out = "SQ";
    for (unsigned long i = 0; i < sequence->card(); ++i) {
      OFString code;
      sequence->getItem(i)->findAndGetOFString(DCM_CodeValue, code);
      out += "[" + std::string(code.c_str()) + "]";
    }
    return out;
  }
  OFString value;
  if (element->getOFStringArray(value).good()) return "=" + std::string(value.c_str());
  return "<binary>";
}

std::string topText(DcmItem *item, const DcmTagKey &key) {
  OFString value;
  if (item->findAndGetOFStringArray(key, value, OFFalse).bad()) return "";
  return value.c_str();
}

// The inputs of a new UID, read at the top level of the input.
struct UidInputs {
  std::string name, dateTime, person;
};

UidInputs uidInputsOf(DcmItem *top) {
  UidInputs in;
  in.name = topText(top, DCM_PatientName);
  const std::string date = topText(top, DCM_StudyDate), time = topText(top, DCM_StudyTime);
  in.dateTime = time.empty() ? date.substr(0, 10) : date.substr(date.size() >= 8 ? 2 : 0, 6) + time.substr(0, 4);
  const std::string id = topText(top, DCM_PatientID);
  in.person = id.empty() ? topText(top, DCM_PatientBirthDate) : id;
  return in;
}

// What the table gives an occurrence that held `before`: the same rule at
// every depth, each occurrence by its own value.
std::string expectedAfter(const AnonymizeRow &row, const std::string &before, bool strict, const UidInputs &in) {
  const bool applies = strict || row.flag == 1;
  if (before == "<absent>") return before;
  if (isDeletion(row)) return applies ? "<absent>" : before;
  if (before.compare(0, 2, "SQ") == 0) return before;  // a sequence holds no text to replace
  const std::string value = before.substr(1);
  if (isUidRow(row))
    return strict ? "=" + std::string(makeDerivedUid(value.c_str(), in.name.c_str(), in.dateTime.c_str(),
                                                     in.person.c_str()))
                  : before;
  if (strcmp(row.replacement, "19000101") == 0)
    return value.size() == 8 ? "=" + value.substr(0, 3) + "00101" : "=19000101";
  if (!applies) return before;
  if (strncmp(row.replacement, "19700101", 8) == 0) return "=" + value.substr(0, 4) + (row.replacement + 4);
  return "=" + std::string(row.replacement);
}

struct RunCase {
  const char *name;
  std::vector<std::string> options;
  bool strict;
  bool pixelPath;
};

const RunCase kRunCases[] = {
    {"strict, non-pixel path", {"--strict-anon"}, true, false},
    {"non-strict, non-pixel path", {"--non-strict-anon"}, false, false},
    {"strict, pixel path", {"--strict-anon", "--clip-percent", "0|0|8|8"}, true, true},
    {"non-strict, pixel path", {"--non-strict-anon", "--clip-percent", "0|0|8|8"}, false, true},
};

TEST(AnonymizeDepth, EveryRowActsAtEveryDepthThroughTheProgram) {
  const Fixture fixture = makeFixture();
  TempDir dir;
  const std::string in = dir / "in.dcm";
  ASSERT_TRUE(dicomFromDump(in, fixture.dump));
  DcmFileFormat input;
  ASSERT_TRUE(input.loadFile(in.c_str()).good());
  DcmItem *inputLevels[kDepths];
  ASSERT_TRUE(levelsOf(input.getDataset(), inputLevels));
  // Every carried row stands at every depth of the input.
  for (const AnonymizeRow &row : fixture.table)
    for (int d = 0; d < kDepths && carried(row); d++)
      ASSERT_NE(fingerprint(inputLevels[d], row.tag), "<absent>") << row.tag.toString() << " at depth " << d;
  const UidInputs uidInputs = uidInputsOf(inputLevels[0]);
  const std::string oldSopInstance = topText(inputLevels[0], DCM_SOPInstanceUID);

  for (const RunCase &c : kRunCases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / "out.dcm";
    std::vector<std::string> argv{kProcessDir + "/pixscrub", "--process-dir", kProcessDir, "--dict-path",
                                  kDictionary};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {in, out});
    const int status = platform::runProgram(argv, dir / "log", dir / "log");
    const std::string log = getFile(dir / "log");
    fs::remove(dir / "log");
    ASSERT_EQ(status, 0) << log;
    DcmFileFormat output;
    ASSERT_TRUE(output.loadFile(out.c_str()).good());
    DcmItem *levels[kDepths];
    ASSERT_TRUE(levelsOf(output.getDataset(), levels));

    for (const AnonymizeRow &row : fixture.table) {
      if (!carried(row)) continue;
      for (int d = 0; d < kDepths; d++) {
        SCOPED_TRACE(row.tag.toString() + " " + DcmTag(row.tag).getTagName() + " at depth " + std::to_string(d));
        const std::string before = fingerprint(inputLevels[d], row.tag);
        const std::string after = fingerprint(levels[d], row.tag);
        if (d == 0 && row.tag == DCM_PatientIdentityRemoved) {
          EXPECT_EQ(after, "=YES");
        } else if (d == 0 && row.tag == DCM_DeidentificationMethod) {
          EXPECT_EQ(after, c.strict ? "=" + std::string(kDeidentificationMethod) : "<absent>");
        } else if (d == 0 && row.tag == DCM_DerivationDescription && c.pixelPath) {
          // The pixel path describes its own operation there afresh.
          EXPECT_EQ(after.find(before.substr(1)), std::string::npos) << after;
        } else {
          EXPECT_EQ(after, expectedAfter(row, before, c.strict, uidInputs));
        }
      }
    }

    // References inside the object follow the new UIDs.
    const std::string sopInstance = topText(levels[0], DCM_SOPInstanceUID);
    const std::string study = topText(levels[0], DCM_StudyInstanceUID);
    EXPECT_EQ(sopInstance == oldSopInstance, !c.strict);
    for (int d = 1; d < kDepths; d++) EXPECT_EQ(topText(levels[d], DCM_ReferencedSOPInstanceUID), sopInstance);
    EXPECT_EQ(topText(levels[1], DCM_StudyInstanceUID), study);

    // The code sequence: names in other character sets are replaced, the
    // values with line breaks replaced or removed, the codes kept.
    struct ItemCase {
      const char *code;
      DcmTagKey key;
      const char *expected;
    } items[] = {
        {"X1", DCM_PatientName, "=ANONYMOUS"},
        {"X1", DCM_SpecificCharacterSet, "=\\ISO 2022 IR 87"},
        {"X2", DCM_PatientName, "=ANONYMOUS"},
        {"X2", DCM_SpecificCharacterSet, "=ISO_IR 192"},
        {"X2", DCM_ContrastBolusAgent, "=XX"},
        {"X2", DCM_PatientComments, "<absent>"},
    };
    for (const ItemCase &item : items) {
      SCOPED_TRACE(std::string(item.code) + " " + DcmTag(item.key).getTagName());
      DcmItem *found = nullptr;
      for (int i = 0; i < 2; i++) {
        DcmItem *candidate = nullptr;
        if (levels[0]->findAndGetSequenceItem(DCM_ProcedureCodeSequence, candidate, i).good() &&
            topText(candidate, DCM_CodeValue) == item.code)
          found = candidate;
      }
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(fingerprint(found, item.key), item.expected);
    }

    // No byte of a replaced or removed value is left in the file.
    const std::string bytes = getFile(out);
    std::vector<std::string> gone{"Yamada", "\x1b$B;3ED", "M\xc3\xbcller", "agent line", "comment line"};
    if (c.strict) gone.push_back(oldSopInstance);
    for (const std::string &value : gone) EXPECT_EQ(bytes.find(value), std::string::npos) << value;
    fs::remove(out);
  }
}

}  // namespace
