#include "pixscrub/dumpfilter.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "pixscrub/dumpprint.h"

namespace {

// Every structured report storage class lies below this root.
constexpr char kReportClassRoot[] = "1.2.840.10008.5.1.4.1.1.88";
// The dictionary's name of a tag that it does not know.
constexpr char kUnknownTagName[] = "Unknown Tag & Data";
// The comment line that begins the data set of a printed file.
constexpr char kDataSetComment[] = "# Dicom-Data-Set";

// A line of a dump as printDump writes it.
struct DumpLine {
  enum Kind { kBlank, kComment, kElement } kind = kBlank;
  size_t indent = 0;  // blanks before the tag or the comment
  Uint16 group = 0, element = 0;
  std::string vr;             // the two characters after the tag
  size_t valueStart = 0;      // the value (or the sequence's information)
  size_t valueEnd = 0;        // its end: where the trailer's blanks begin
  size_t trailerStart = 0;    // the " # " of the trailer
  std::string name;           // the dictionary's name of the tag
  bool opensSequence = false;       // "(Sequence with ..."
  bool opensPixelSequence = false;  // "(PixelSequence ..."

  bool is(const DcmTagKey &key) const { return group == key.getGroup() && element == key.getElement(); }
};

bool hexField(const std::string &text, size_t pos, Uint16 &value) {
  if (pos + 4 > text.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + 4; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isxdigit(c)) return false;
    v = v * 16 + static_cast<unsigned>(isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  value = static_cast<Uint16>(v);
  return true;
}

// The trailer that ends every element line, after its last '#' (a value
// may hold '#', no dictionary name does): start receives where the blank
// before the '#' stands, name the name.
bool parseTrailer(const std::string &text, size_t from, size_t &start, std::string &name) {
  const size_t hash = text.rfind('#');
  if (hash == std::string::npos || hash < from + 1 || text[hash - 1] != ' ') return false;
  start = hash - 1;
  return isDumpTrailer(text.substr(hash + 1), &name);
}

bool startsWith(const std::string &text, size_t pos, const char *prefix) {
  return text.compare(pos, strlen(prefix), prefix) == 0;
}

// Reads one line (without its line feed); false when it is none that
// printDump writes.
bool parseLine(const std::string &text, DumpLine &line) {
  line = DumpLine();
  size_t p = 0;
  while (p < text.size() && text[p] == ' ') p++;
  line.indent = p;
  if (p == text.size()) return true;  // blank
  if (text[p] == '#') {
    line.kind = DumpLine::kComment;
    return true;
  }
  // "(gggg,eeee) VR " and a value, then the trailer.
  line.kind = DumpLine::kElement;
  if (text[p] != '(' || !hexField(text, p + 1, line.group) || text.compare(p + 5, 1, ",") != 0 ||
      !hexField(text, p + 6, line.element) || text.compare(p + 10, 2, ") ") != 0 || p + 15 > text.size() ||
      text[p + 14] != ' ')
    return false;
  line.vr = text.substr(p + 12, 2);
  line.valueStart = p + 15;
  if (!parseTrailer(text, line.valueStart, line.trailerStart, line.name)) return false;
  size_t end = line.trailerStart;
  while (end > line.valueStart && text[end - 1] == ' ') end--;
  line.valueEnd = end;
  line.opensSequence = startsWith(text, line.valueStart, "(Sequence with ");
  line.opensPixelSequence = startsWith(text, line.valueStart, "(PixelSequence ");
  return true;
}

// ---- the structured report rules, on the value of one element line ----

// The text inside the brackets of a string value: from the bracket that
// opens the value to the last closing bracket before the trailer.
bool bracketedValue(const std::string &text, const DumpLine &line, size_t &start, size_t &end) {
  if (line.valueStart >= line.valueEnd || text[line.valueStart] != '[') return false;
  const size_t close = text.rfind(']', line.valueEnd - 1);
  if (close == std::string::npos || close <= line.valueStart) return false;
  start = line.valueStart + 1;
  end = close;
  return true;
}

void setValue(std::string &text, const DumpLine &line, const char *value) {
  size_t start = 0, end = 0;
  if (bracketedValue(text, line, start, end)) text.replace(start, end - start, value);
}

// The VR that the data dictionary gives the line's tag (a private one with
// the creator that reserved its block, null when none did), whatever VR the
// file was written with. Only for a tag that the dictionary does not know,
// or knows as UN, the line's own.
std::string dictionaryVr(const DumpLine &line, const char *creator) {
  const DcmTag tag(DcmTagKey(line.group, line.element), creator);
  const DcmEVR evr = tag.getEVR();
  if (evr == EVR_UNKNOWN || evr == EVR_UNKNOWN2B || evr == EVR_UN) return line.vr;
  return DcmVR(evr).getVRName();
}

// The VRs whose values the report rules change.
bool isReportRuleVr(const std::string &vr) {
  return vr == "PN" || vr == "UT" || vr == "TM" || vr == "DA" || vr == "DT";
}

// A value that the print gave as no text (bytes in hex, numbers, a UID by
// its name, a tag) under a tag that the rules change: the line becomes one
// of the dictionary's VR with an empty text value, which the rules then
// set. What the value held is no text that the rules could judge, and
// dump2dcm would build it back byte for byte. An empty value stays as it is.
void makeTextLine(std::string &text, DumpLine &line, const std::string &vr) {
  size_t start = 0, end = 0;
  if (line.opensSequence || line.opensPixelSequence || bracketedValue(text, line, start, end)) return;
  if (text.compare(line.valueStart, line.valueEnd - line.valueStart, "(no value available)") == 0) return;
  text.replace(line.valueStart, line.valueEnd - line.valueStart, "[]");
  text.replace(line.valueStart - 3, 2, vr);
  parseLine(text, line);
}

// Of every value of a date or date-time in [start, end) (values part at
// backslashes) whose date part, blanks before it aside, is date (eight
// characters): the third to sixth characters become 0010. With strict,
// every other value of eight characters or more keeps only its year
// (month and day 0101).
void rewriteDateValues(std::string &text, size_t start, size_t end, const std::string &date, bool strictDate) {
  for (size_t at = start; at <= end;) {
    size_t stop = text.find('\\', at);
    if (stop == std::string::npos || stop > end) stop = end;
    size_t from = at;
    while (from < stop && text[from] == ' ') from++;
    if (stop - from >= 8) {
      if (!date.empty() && text.compare(from, 8, date) == 0)
        text.replace(from + 2, 4, "0010");
      else if (strictDate)
        text.replace(from + 4, 4, "0101");
    }
    at = stop + 1;
  }
}

// The rules go by the tag's dictionary VR (ruleVr), never by the VR that
// the file was written with.
void applyReportRules(std::string &text, DumpLine &line, const std::string &ruleVr, const DumpFilterValues &values) {
  if (isReportRuleVr(ruleVr)) makeTextLine(text, line, ruleVr);
  size_t start = 0, end = 0;
  if (!bracketedValue(text, line, start, end)) return;
  if (ruleVr == "PN" && !values.strict) {
    // The rules below go on with the new value.
    setValue(text, line, "ANONYMOUS");
    if (!parseLine(text, line) || !bracketedValue(text, line, start, end)) return;
  }
  if (ruleVr == "UT") return setValue(text, line, " ");
  if (ruleVr == "TM") return setValue(text, line, "000000.00");
  // Every occurrence of the patient ID in the value, before a date rule
  // could change part of one.
  if (!values.patientId.empty()) {
    const std::string id = values.patientId.c_str(), zeros = values.patientZeros.c_str();
    for (size_t at = text.find(id, start); at != std::string::npos && at + id.size() <= end;
         at = text.find(id, at + zeros.size()))
      text.replace(at, id.size(), zeros);
  }
  // "YYYYMMDD" of the birth date, without its brackets.
  const std::string birthDate =
      values.birthDate.length() == 10 ? std::string(values.birthDate.c_str() + 1, 8) : std::string();
  if (ruleVr == "DA" || ruleVr == "DT")
    rewriteDateValues(text, start, end, birthDate, values.strict && ruleVr == "DA");
  // "[YYYYMMDD]" wherever the value holds it, the value's own brackets
  // included: the third to sixth digits become 0010.
  if (!birthDate.empty()) {
    const std::string date = values.birthDate.c_str();
    for (size_t at = text.find(date, start - 1); at != std::string::npos && at + date.size() <= end + 1;
         at = text.find(date, at + date.size()))
      text.replace(at + 3, 4, "0010");
  }
}

// ---- following the structure ----

// What a line may close: an item, a sequence or a pixel sequence.
struct Frame {
  enum Kind { kSequence, kItem, kPixelSequence } kind;
  size_t indent;  // the indentation of the lines that close it
  bool dropped;   // the filter drops it with all it holds
  // Of an item: the private creators of its own elements, by group and
  // block.
  std::map<Uint32, std::string> creators;
};

// The key of a private block: its group and the block number that its
// creator's element gives and its elements carry in their high byte.
Uint32 blockKey(Uint16 group, Uint16 block) { return (static_cast<Uint32>(group) << 8) | (block & 0xff); }

// The private creator that the line's value names, when the line is one
// (odd group, element 0010-00FF): noted for the block it reserves.
void noteCreator(const std::string &text, const DumpLine &line, std::map<Uint32, std::string> &creators) {
  size_t start = 0, end = 0;
  if ((line.group & 1) == 0 || line.element < 0x0010 || line.element > 0x00FF ||
      !bracketedValue(text, line, start, end))
    return;
  while (start < end && text[start] == ' ') start++;
  while (end > start && text[end - 1] == ' ') end--;
  creators[blockKey(line.group, line.element)] = text.substr(start, end - start);
}

// The creator of the private block that the line's element belongs to, or
// null.
const char *creatorOf(const DumpLine &line, const std::map<Uint32, std::string> &creators) {
  if ((line.group & 1) == 0 || line.element < 0x1000) return nullptr;
  const auto found = creators.find(blockKey(line.group, static_cast<Uint16>(line.element >> 8)));
  return found == creators.end() ? nullptr : found->second.c_str();
}

bool dropsLine(const DumpLine &line) {
  const bool privateGroup = (line.group & 1) != 0;
  if (line.group == 0x6301 && line.element < 0x0100) return false;
  return line.name == kUnknownTagName || (privateGroup && line.element == 0x0000) ||
         (privateGroup && line.element >= 0x0010 && line.element <= 0x00FF);
}

// A problem at a line, named by its place: never by its text, whose value
// may be a patient's.
std::string lineProblem(size_t number, const char *what, const DcmTagKey *previous) {
  return std::string(dumpLinePlace(number, previous).c_str()) + ": " + what;
}

// Follows the dump line by line; with filter, applies the rules (values may
// be null) and appends the kept lines to kept.
bool followDump(const char *dumpText, const DumpFilterValues *values, std::string *kept, std::string &problem) {
  std::vector<Frame> frames;
  // The private creators of the top level's elements.
  std::map<Uint32, std::string> topCreators;
  const char *p = dumpText ? dumpText : "";
  size_t number = 0;
  DumpLine line;
  // The tag of the last whole element line, which names where a problem is.
  DcmTagKey previous;
  bool anyElement = false;
  const auto before = [&]() { return anyElement ? &previous : nullptr; };
  while (*p) {
    const char *lf = strchr(p, '\n');
    const size_t length = lf ? static_cast<size_t>(lf - p) : strlen(p);
    std::string text(p, length);
    p += length;
    if (*p) p++;
    number++;
    if (!parseLine(text, line)) {
      problem = lineProblem(number, "no element line", before());
      return false;
    }
    const bool inDropped = !frames.empty() && frames.back().dropped;
    bool keep = !inDropped;
    if (line.kind == DumpLine::kElement) {
      // Where the line stands: the level that its frame gives it.
      const Frame *frame = frames.empty() ? nullptr : &frames.back();
      const bool item = line.is(DCM_Item), itemEnd = line.is(DCM_ItemDelimitationItem),
                 sequenceEnd = line.is(DCM_SequenceDelimitationItem);
      const size_t inside = frame ? frame->indent + 2 : 0;
      if (sequenceEnd) {
        if (!frame || frame->kind == Frame::kItem || line.indent != frame->indent) {
          problem = lineProblem(number, "a sequence delimitation where no sequence ends", before());
          return false;
        }
        frames.pop_back();
      } else if (itemEnd) {
        if (!frame || frame->kind != Frame::kItem || line.indent != frame->indent) {
          problem = lineProblem(number, "an item delimitation where no item ends", before());
          return false;
        }
        frames.pop_back();
      } else if (item) {
        if (!frame || frame->kind == Frame::kItem || line.indent != inside) {
          problem = lineProblem(number, "an item outside a sequence", before());
          return false;
        }
        if (frame->kind == Frame::kSequence) frames.push_back({Frame::kItem, inside, inDropped, {}});
      } else {
        if ((frame && frame->kind != Frame::kItem) || line.indent != (frame ? inside : 0) || line.group == 0xFFFE) {
          problem = lineProblem(number, "an element where none can stand", before());
          return false;
        }
        if (keep && values && dropsLine(line)) keep = false;
        std::map<Uint32, std::string> &creators = frame ? frames.back().creators : topCreators;
        noteCreator(text, line, creators);
        if (keep && values && values->structuredReport)
          applyReportRules(text, line, dictionaryVr(line, creatorOf(line, creators)), *values);
        if (line.opensSequence) frames.push_back({Frame::kSequence, line.indent, !keep, {}});
        if (line.opensPixelSequence) frames.push_back({Frame::kPixelSequence, line.indent, !keep, {}});
      }
      previous = DcmTagKey(line.group, line.element);
      anyElement = true;
    }
    if (keep && kept) {
      *kept += text;
      *kept += "\n";
    }
  }
  if (!frames.empty()) {
    char count[64];
    snprintf(count, sizeof count, "the dump ends inside %lu sequences and items",
             static_cast<unsigned long>(frames.size()));
    problem = count;
    return false;
  }
  return true;
}

// The data set's element lines of a printed file: indentation and tag,
// left out what dump2dcm never writes: group lengths, and Data Set Trailing
// Padding at any depth (the rebuild puts the data set's own back after).
bool dataSetElements(const std::string &text, std::vector<std::pair<size_t, DcmTagKey>> &elements,
                     std::string &problem) {
  std::istringstream in(text);
  bool inDataSet = false;
  DumpLine line;
  size_t number = 0;
  for (std::string row; std::getline(in, row);) {
    ++number;
    if (!inDataSet) {
      inDataSet = row == kDataSetComment;
      continue;
    }
    if (!parseLine(row, line)) {
      problem = std::string(dumpLinePlace(number, elements.empty() ? nullptr : &elements.back().second).c_str()) +
                ": no element line";
      return false;
    }
    if (line.kind != DumpLine::kElement || line.element == 0x0000 || line.is(DCM_DataSetTrailingPadding)) continue;
    elements.push_back({line.indent, DcmTagKey(line.group, line.element)});
  }
  if (!inDataSet) problem = "no data set";
  return inDataSet;
}

}  // namespace

bool hasReportClass(DcmDataset *dataset) {
  const char *sopClass = NULL;
  return dataset->findAndGetString(DCM_SOPClassUID, sopClass).good() && sopClass != NULL &&
         strncmp(sopClass, kReportClassRoot, strlen(kReportClassRoot)) == 0;
}

DumpFilterValues dumpFilterValuesOf(DcmDataset *dataset, bool strict) {
  DumpFilterValues values;
  values.strict = strict;
  const char *text = NULL;
  const auto topLevel = [&](const DcmTagKey &key) -> const char * {
    text = NULL;
    if (dataset->findAndGetString(key, text).bad() || text == NULL) return "";
    return text;
  };
  values.structuredReport = hasReportClass(dataset);
  const char *birthDate = topLevel(DCM_PatientBirthDate);
  if (strlen(birthDate) == 8) values.birthDate = OFString("[") + birthDate + "]";
  const char *patientId = topLevel(DCM_PatientID);
  const size_t idLength = strlen(patientId);
  if (idLength >= 6 && idLength <= 99) {
    values.patientId = patientId;
    values.patientZeros = OFString(idLength, '0');
  }
  return values;
}

bool filterDumpText(const char *dumpText, const DumpFilterValues &values, OFString &kept, OFString &problem) {
  std::string out, why;
  if (!followDump(dumpText, &values, &out, why)) {
    problem = why.c_str();
    return false;
  }
  kept = out.c_str();
  return true;
}

bool dumpStructureIsSound(const char *dumpText, OFString &problem) {
  std::string why;
  if (followDump(dumpText, nullptr, nullptr, why)) return true;
  problem = why.c_str();
  return false;
}

bool rebuiltFileMatchesDump(const char *dumpText, const char *outputPath, OFString &problem) {
  DcmFileFormat output;
  const OFCondition loaded = output.loadFile(outputPath);
  if (loaded.bad()) {
    problem = OFString("cannot read the rebuilt file: ") + loaded.text();
    return false;
  }
  std::ostringstream printed;
  OFList<OFString> none;
  printDump(output, printed, DCMTypes::PF_shortenLongTagValues, NULL, NULL, none);
  std::vector<std::pair<size_t, DcmTagKey>> expected, found;
  std::string why;
  if (!dataSetElements(dumpText ? dumpText : "", expected, why)) {
    problem = ("the dump: " + why).c_str();
    return false;
  }
  if (!dataSetElements(printed.str(), found, why)) {
    problem = ("the rebuilt file: " + why).c_str();
    return false;
  }
  for (size_t i = 0; i < expected.size() || i < found.size(); i++) {
    if (i < expected.size() && i < found.size() && expected[i] == found[i]) continue;
    char where[160];
    if (i < expected.size())
      snprintf(where, sizeof where, "the rebuilt file does not hold the dump's element %s (data set line %lu)",
               expected[i].second.toString().c_str(), static_cast<unsigned long>(i + 1));
    else
      snprintf(where, sizeof where, "the rebuilt file holds %s past the dump's elements",
               found[i].second.toString().c_str());
    problem = where;
    return false;
  }
  return true;
}
