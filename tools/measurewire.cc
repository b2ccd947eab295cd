// measurewire: turns the measurements of a DICOM Structured Report into an
// HL7 result message.
//
//   measurewire [--skyvar] [--type TEXT] [--data-dir DIR] [--process-dir DIR]
//               DEFINITIONS SR-FILE OUTPUT-DIR
//
// The downlink router runs it in this form with every option given.
//
// DEFINITIONS lists the measurements wanted: one per line, fields separated
// by tabs: the code value, its coding scheme designator ("*": any scheme)
// and, optionally, the observation text for the message (default: the
// item's code meaning). Blank lines and lines beginning with '#' are
// skipped; any other line without a code and a scheme, a NUL byte, or a
// file of more than 1 MiB refuses the whole file.
//
// The report is read with the toolkit. Every numeric content item (value
// type NUM), at any depth of the content tree, whose concept name is
// listed becomes one OBX of type NM:
//   OBX|n|NM|<code>^<text>^<scheme>||<value>|<unit code>^<unit meaning>^<unit scheme>|||||F
// after MSH, PID and OBR made from the report's patient and study. The file
// "<SOP Instance UID>.sr.hl7" is created whole in OUTPUT-DIR, never over
// another file (a taken name gets a number).
//
// --type, --process-dir and --skyvar are taken for the caller's sake.
// A report whose sequences nest deeper than the toolkit can be trusted to
// read (core/dicom/dicomnest.h: 128 levels) is refused before it is read.
//
// Exit status 0 when the message was written; 1 for a usage error,
// unusable definitions, a file that is no Structured Report or is refused,
// a report without a listed numeric item, or a failed write.
#include "dcmtk/config/osconfig.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/dicom/hl7escape.h"
#include "core/base/strings.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcsequen.h"
#include "platform/paths.h"
#include "core/dicom/dicomnest.h"
#include "tools/dicomtool.h"
#include "tools/hl7wire.h"
#include "tools/srdefs.h"

namespace {

constexpr char kTool[] = "measurewire";
constexpr long long kDefinitionsMax = 1LL << 20;
// Content trees deeper than this are refused rather than walked.
constexpr int kDepthMax = 64;
constexpr char kSrClassPrefix[] = "1.2.840.10008.5.1.4.1.1.88.";

struct Options {
  std::string dataDir, definitions, input, outputDir;
};

bool parse(int argc, char **argv, Options *o) {
  std::vector<std::string> operands;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (optionsEnd || a.empty() || a[0] != '-') operands.push_back(a);
    else if (a == "--") optionsEnd = true;
    else if (a == "--skyvar") continue;
    else if (i + 1 < argc && (a == "--type" || a == "--process-dir")) ++i;
    else if (i + 1 < argc && a == "--data-dir") o->dataDir = argv[++i];
    else return false;
  }
  if (operands.size() != 3) return false;
  for (const std::string &operand : operands)
    if (operand.empty()) return false;
  o->definitions = operands[0];
  o->input = operands[1];
  o->outputDir = operands[2];
  return true;
}

}  // namespace

namespace {

std::string stringOf(DcmItem *item, const DcmTagKey &key) {
  OFString value;
  return item->findAndGetOFString(key, value).good() ? value.c_str() : "";
}

// The coded entry in the first item of a code sequence.
bool codeOf(DcmItem *item, const DcmTagKey &sequence, Definition *code) {
  DcmItem *entry = nullptr;
  if (item->findAndGetSequenceItem(sequence, entry, 0).bad() || !entry) return false;
  code->code = stringOf(entry, DCM_CodeValue);
  code->scheme = stringOf(entry, DCM_CodingSchemeDesignator);
  code->text = stringOf(entry, DCM_CodeMeaning);
  return !code->code.empty();
}

// A decimal number as DICOM's DS and HL7's NM write it.
bool isNumber(const std::string &text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++digits;
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++digits;
  return digits > 0 && i == text.size();
}

struct Walk {
  explicit Walk(const std::vector<Definition> &w) : wanted(w) {}

  const std::vector<Definition> &wanted;
  std::string segments;
  int count = 0;
  bool tooDeep = false;

  const Definition *listed(const Definition &name) const {
    for (const Definition &d : wanted)
      if (d.code == name.code && (d.scheme == "*" || d.scheme == name.scheme)) return &d;
    return nullptr;
  }

  void item(DcmItem *item) {
    Definition name;
    if (stringOf(item, DCM_ValueType) != "NUM" || !codeOf(item, DCM_ConceptNameCodeSequence, &name)) return;
    const Definition *d = listed(name);
    DcmItem *measured = nullptr;
    if (!d || item->findAndGetSequenceItem(DCM_MeasuredValueSequence, measured, 0).bad() || !measured) return;
    const std::string value = trimmedString(stringOf(measured, DCM_NumericValue));
    if (!isNumber(value)) {
      fprintf(stderr, "measurewire: the value of %s is no number; left out\n", name.code.c_str());
      return;
    }
    Definition unit;
    codeOf(measured, DCM_MeasurementUnitsCodeSequence, &unit);
    auto e = [](const std::string &v) { return hl7Escape(v, hl7wire::kEncoding); };
    segments += "OBX|" + std::to_string(++count) + "|NM|" + e(name.code) + "^" +
                e(d->text.empty() ? name.text : d->text) + "^" + e(name.scheme) + "||" + value + "|" + e(unit.code) +
                "^" + e(unit.text) + "^" + e(unit.scheme) + "|||||F\r";
  }

  void content(DcmItem *parent, int depth) {
    DcmSequenceOfItems *sequence = nullptr;
    if (parent->findAndGetSequence(DCM_ContentSequence, sequence).bad() || !sequence) return;
    if (depth > kDepthMax) {
      tooDeep = true;
      return;
    }
    for (unsigned long i = 0; i < sequence->card(); ++i) {
      DcmItem *child = sequence->getItem(i);
      item(child);
      content(child, depth + 1);
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o))
    return dicomtool::fail(kTool, "usage: measurewire [--skyvar] [--type TEXT] [--data-dir DIR] "
                                  "[--process-dir DIR] DEFINITIONS SR-FILE OUTPUT-DIR");
  struct stat st;
  if (stat(o.outputDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return dicomtool::fail(kTool, "no output directory " + o.outputDir);

  std::vector<Definition> wanted;
  std::string text, problem;
  if (!platform::readWholePlainFile(o.definitions, static_cast<size_t>(kDefinitionsMax), &text))
    return dicomtool::fail(kTool, "no usable definitions file " + o.definitions);
  if (!parseDefinitions(text, &wanted, &problem))
    return dicomtool::fail(kTool, "the definitions file " + o.definitions + " " + problem);
  if (wanted.empty()) return dicomtool::fail(kTool, "the definitions file " + o.definitions + " lists nothing");

  dicomtool::useDataDirDictionary(o.dataDir);
  DcmFileFormat file;
  if (!dicomtool::isDicomFile(o.input)) return dicomtool::fail(kTool, "cannot read " + o.input + " as DICOM");
  // The toolkit's reader would recurse through a deeply nested file until
  // its stack runs out.
  if (!dicomnest::checkFile(o.input, &problem)) return dicomtool::fail(kTool, "refused " + o.input + ": " + problem);
  if (!dicomtool::load(file, o.input)) return dicomtool::fail(kTool, "cannot read " + o.input + " as DICOM");
  DcmDataset *dataset = file.getDataset();
  if (stringOf(dataset, DCM_SOPClassUID).compare(0, sizeof kSrClassPrefix - 1, kSrClassPrefix) != 0)
    return dicomtool::fail(kTool, o.input + " is no Structured Report");

  Walk walk(wanted);
  walk.content(dataset, 0);
  if (walk.tooDeep) return dicomtool::fail(kTool, "the content tree of " + o.input + " is too deep");
  if (walk.count == 0) return dicomtool::fail(kTool, o.input + " holds none of the listed measurements");

  const std::string message = hl7wire::resultHeader(dataset, "SR^Measurements") + walk.segments;
  const std::string written =
      hl7wire::writeMessage(o.outputDir, stringOf(dataset, DCM_SOPInstanceUID), ".sr.hl7", message, &problem);
  if (written.empty()) return dicomtool::fail(kTool, "cannot write into " + o.outputDir + ": " + problem);
  fprintf(stderr, "measurewire: %d measurements written to %s\n", walk.count, written.c_str());
  return 0;
}
