#include "pixscrub/dumpprint.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "dcmtk/dcmdata/dcbytstr.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcelem.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcsequen.h"
#include "dcmtk/dcmdata/dcvrobow.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/ofstd/ofstd.h"

#include "core/base/files.h"
#include "core/base/memory.h"

namespace {

// OB and OW values of more values than this go to side files.
constexpr unsigned long kSideFileMaxInline = 100;
// The side file's number is drawn below this bound; a name that is taken
// is drawn again, up to kSideFileDraws times.
constexpr unsigned long kSideFileNumbers = 1000000;
constexpr int kSideFileDraws = 1000;

struct DumpRun {
  std::ostream &out;
  size_t flags;
  const char *pixelFileName;
  size_t *pixelCounter;
  OFList<OFString> &written;
  FloatValueMemory *floats;

  bool shorten() const { return (flags & DCMTypes::PF_shortenLongTagValues) != 0; }
};

// Writes the text of one element (one line, ending in LF) with every CR and
// LF before its end turned into a blank: a value never starts a new line.
// So does a NUL byte: the dump is read as text, which would end there.
void emitLine(DumpRun &run, std::string text) {
  const bool endsInLf = !text.empty() && text.back() == '\n';
  if (endsInLf) text.pop_back();
  for (char &c : text)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  if (endsInLf) text += '\n';
  run.out << text;
}

// ---- the toolkit's line layout (DcmObject::printInfoLine and friends) ----

void printNestingLevel(std::ostream &out, int level) {
  for (int i = 1; i < level; i++) out << "  ";
}

void printLineStart(std::ostream &out, int level, const DcmTag &tag) {
  printNestingLevel(out, level);
  out << tag << " " << DcmVR(tag.getVR()).getVRName() << " " << std::dec << std::setfill(' ');
}

void printLineEnd(std::ostream &out, unsigned long printedLength, Uint32 length, unsigned long vm,
                  DcmTag &tag) {
  if (printedLength < DCM_OptPrintValueLength)
    out << std::string(static_cast<size_t>(DCM_OptPrintValueLength - printedLength), ' ');
  out << " # ";
  if (length == DCM_UndefinedLength)
    out << "u/l";
  else
    out << std::setw(3) << length;
  out << "," << std::setw(2) << vm << " " << tag.getTagName() << "\n";
}

void printInfoLine(std::ostream &out, size_t flags, int level, const char *info, DcmTag &tag, Uint32 length,
                   unsigned long vm) {
  printLineStart(out, level, tag);
  size_t printedLength = 0;
  if (info != NULL) {
    printedLength = strlen(info);
    if (printedLength > DCM_OptPrintValueLength && (flags & DCMTypes::PF_shortenLongTagValues) &&
        printedLength > DCM_OptPrintLineLength) {
      out << std::string(info, DCM_OptPrintLineLength - 3) << "...";
      printedLength = DCM_OptPrintLineLength;
    } else {
      out << info;
    }
  }
  printLineEnd(out, static_cast<unsigned long>(printedLength), length, vm, tag);
}

// The info line of obj itself: its tag, length and VM.
void emitObjectInfoLine(DumpRun &run, DcmObject &obj, int level, const char *info) {
  std::ostringstream line;
  DcmTag tag(obj.getTag());
  printInfoLine(line, run.flags, level, info, tag, obj.getLengthField(), obj.getVM());
  emitLine(run, line.str());
}

// A delimitation line: the given tag, length 0, VM 0.
void emitDelimitationLine(DumpRun &run, int level, const DcmTagKey &key, const char *info) {
  std::ostringstream line;
  DcmTag tag(key);
  printInfoLine(line, run.flags, level, info, tag, 0, 0);
  emitLine(run, line.str());
}

void emitComment(DumpRun &run, int level, const std::string &text) {
  std::ostringstream line;
  printNestingLevel(line, level);
  line << text << "\n";
  emitLine(run, line.str());
}

bool isHexDigits(const std::string &text, size_t pos, size_t count) {
  if (pos + count > text.size()) return false;
  for (size_t i = pos; i < pos + count; i++)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// "(gggg,eeee)" and nothing more.
bool isTagText(const std::string &text) {
  return text.size() == 11 && text[0] == '(' && isHexDigits(text, 1, 4) && text[5] == ',' && isHexDigits(text, 6, 4) &&
         text[10] == ')';
}

// ---- references in dump text, as dump2dcm reads them ----

// The file that one dump line (without its LF) makes dump2dcm read, if any.
bool referenceOfLine(const char *line, size_t length, std::string &tagText, std::string &fileName) {
  std::string text(line, length);
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t p = 0;
  while (p < text.size() && isspace(static_cast<unsigned char>(text[p]))) p++;
  if (p == text.size() || text[p] == '#') return false;  // empty or comment line
  const size_t close = text.find(')');
  if (close == std::string::npos) return false;  // no tag: dump2dcm skips the line
  tagText.clear();
  for (size_t i = 0; i <= close; i++)
    if (!isspace(static_cast<unsigned char>(text[i]))) tagText += text[i];
  p = close + 1;
  while (p < text.size() && isspace(static_cast<unsigned char>(text[p]))) p++;
  // The optional VR: two capitals, or one of the toolkit's internal names.
  // dump2dcm reads a file for OB, OW and pixel items only; without a VR of
  // its own a line takes the dictionary's, which may be OB or OW.
  if (p + 1 < text.size()) {
    const char a = text[p], b = text[p + 1];
    if (isupper(static_cast<unsigned char>(a)) && isupper(static_cast<unsigned char>(b))) {
      const char name[3] = {a, b, '\0'};
      const DcmEVR evr = DcmVR(name).getEVR();
      if (evr != EVR_OB && evr != EVR_OW && evr != EVR_UNKNOWN && evr != EVR_UNKNOWN2B) return false;
      p += 2;
    } else if ((a == 'p' && b == 'i') || (a == 'o' && b == 'x') || (a == 'x' && b == 's') ||
               (a == 'n' && b == 'a') || (a == 'u' && b == 'p') || (a == '?' && b == '?')) {
      p += 2;
    }
  }
  while (p < text.size() && isspace(static_cast<unsigned char>(text[p]))) p++;
  if (p == text.size() || text[p] != '=') return false;
  size_t end = text.find('#', p);
  if (end == std::string::npos) end = text.size();
  while (end > p && isspace(static_cast<unsigned char>(text[end - 1]))) end--;
  fileName = text.substr(p + 1, end - p - 1);
  return true;
}

// ---- the print ----

void printObject(DumpRun &run, DcmObject &obj, int level);

// Which elements of a container are printed.
enum GroupRule { kAllGroups, kMetaGroupOnly, kNoMetaGroup };

void printItemContent(DumpRun &run, DcmItem &item, int level, GroupRule rule = kAllGroups) {
  for (DcmObject *child = item.nextInContainer(NULL); child != NULL; child = item.nextInContainer(child)) {
    const bool meta = child->getGTag() == 0x0002;
    if ((rule == kMetaGroupOnly && !isKeptMetaElement(*child)) || (rule == kNoMetaGroup && meta)) continue;
    printObject(run, *child, level);
  }
}

void printItem(DumpRun &run, DcmItem &item, int level) {
  const bool undefinedLength = item.getLengthField() == DCM_UndefinedLength;
  std::ostringstream info;
  info << "(Item with " << (undefinedLength ? "undefined" : "explicit") << " length #=" << item.card() << ")";
  emitObjectInfoLine(run, item, level, info.str().c_str());
  printItemContent(run, item, level + 1);
  emitDelimitationLine(run, level, DCM_ItemDelimitationItemTag,
                       undefinedLength ? "(ItemDelimitationItem)" : "(ItemDelimitationItem for re-encoding)");
}

void printSequence(DumpRun &run, DcmSequenceOfItems &seq, int level) {
  const bool undefinedLength = seq.getLengthField() == DCM_UndefinedLength;
  std::ostringstream info;
  info << "(Sequence with " << (undefinedLength ? "undefined" : "explicit") << " length #=" << seq.card()
       << ")";
  emitObjectInfoLine(run, seq, level, info.str().c_str());
  for (DcmObject *item = seq.nextInContainer(NULL); item != NULL; item = seq.nextInContainer(item))
    printObject(run, *item, level + 1);
  emitDelimitationLine(run, level, DCM_SequenceDelimitationItemTag,
                       undefinedLength ? "(SequenceDelimitationItem)"
                                       : "(SequenceDelimitationItem for re-encod.)");
}

// The side file of one long OB or OW value; true with its name once the
// whole value is in it.
bool writeSideFile(DumpRun &run, DcmTag &tag, const Uint8 *bytes, const Uint16 *words, Uint32 length,
                   OFString &name) {
  std::string tagName = tag.getTagName();
  for (char &c : tagName)
    if (c == ' ' || ispunct(static_cast<unsigned char>(c))) c = '_';
  int fd = -1;
  for (int draw = 0; draw < kSideFileDraws && fd < 0; draw++) {
    char number[24];
    snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(rand()) % kSideFileNumbers);
    name = OFString(run.pixelFileName) + "." + tagName.c_str() + number + ".rawNOTPIXEL";
    // Never an existing file: a name that is taken is drawn again.
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) {
    DCMDATA_WARN("DcmOtherByteOtherWord: Output file for meta data already exists, skipping: " << name);
    return false;
  }
  std::vector<Uint8> buffer;
  const Uint8 *data = bytes;
  size_t size = length;
  if (words != NULL) {
    // 16-bit words in little-endian byte order, whatever the host's.
    size = static_cast<size_t>(length / 2) * 2;
    buffer.resize(size);
    for (size_t i = 0; i < size / 2; i++) {
      buffer[2 * i] = static_cast<Uint8>(words[i] & 0xff);
      buffer[2 * i + 1] = static_cast<Uint8>(words[i] >> 8);
    }
    data = buffer.data();
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool closed = close(fd) == 0;
  if (done != size || !closed) {
    DCMDATA_WARN("DcmOtherByteOtherWord: Some bytes were not written: " << (size - done));
    unlink(name.c_str());
    return false;
  }
  run.written.push_back(name);
  return true;
}

// An OB/OW-class element outside Pixel Data: the toolkit's line, except that
// a long OB or OW value goes to a side file.
void printOtherByteOtherWord(DumpRun &run, DcmOtherByteOtherWord &elem, int level) {
  std::ostringstream line;
  DcmTag tag(elem.getTag());
  const Uint32 length = elem.getLengthField();
  const unsigned long vm = elem.getVM();
  // The toolkit's print does not load a value that was left in the file.
  if (!run.shorten() && !elem.valueLoaded() && length != 0) elem.loadAllDataIntoMemory();
  if (!elem.valueLoaded() && length != 0) {
    printInfoLine(line, run.flags, level, "(not loaded)", tag, length, vm);
    emitLine(run, line.str());
    return;
  }
  // Elements read without a VR of their own never reach the rebuilt file.
  if (strcmp(DcmVR(tag.getVR()).getVRName(), "??") == 0) return;

  const DcmEVR evr = tag.getEVR();
  const bool asWords = evr == EVR_OW || evr == EVR_lt;
  Uint16 *words = NULL;
  Uint8 *bytes = NULL;
  if (asWords)
    elem.getUint16Array(words);
  else
    elem.getUint8Array(bytes);
  if (words == NULL && bytes == NULL) {
    printInfoLine(line, run.flags, level, "(no value available)", tag, length, vm);
    emitLine(run, line.str());
    return;
  }
  unsigned long count = asWords ? length / 2 : length;
  if (count == 0) {
    // An OW value of a single byte, as the toolkit shows it.
    printInfoLine(line, run.flags, level, "(invalid value)", tag, length, vm);
    emitLine(run, line.str());
    return;
  }
  const unsigned long digits = asWords ? 4 : 2;
  unsigned long printCount = count;
  if (run.shorten() && count * (digits + 1) - 1 > DCM_OptPrintLineLength)
    printCount = (DCM_OptPrintLineLength - 2) / (digits + 1);
  unsigned long printedLength = printCount * (digits + 1) - 1;

  printLineStart(line, level, tag);
  const bool sideFile = run.pixelFileName != NULL && !run.shorten() && count > kSideFileMaxInline &&
                        (evr == EVR_OB || evr == EVR_OW);
  if (sideFile) {
    OFString name;
    if (writeSideFile(run, tag, bytes, words, length, name)) {
      const OFString reference = "=" + name;
      line << reference;
      count = printCount = printedLength = reference.length();
    }
  } else {
    line << std::hex << std::setfill('0');
    for (unsigned long i = 0; i < printCount; i++) {
      if (i > 0) line << "\\";
      if (asWords)
        line << std::setw(4) << words[i];
      else
        line << std::setw(2) << static_cast<int>(bytes[i]);
    }
    line << std::dec << std::setfill(' ');
  }
  if (printCount < count) {
    line << "...";
    printedLength += 3;
  }
  printLineEnd(line, printedLength, length, vm, tag);
  emitLine(run, line.str());
}

// Pixel data goes through the toolkit's own print, which writes the raw
// files. A raw file that existed before is not this print's (the toolkit
// keeps it and names it all the same), so only new ones count as written.
void printPixelData(DumpRun &run, DcmObject &pixel, int level) {
  std::set<std::string> before;
  if (run.pixelFileName != NULL) {
    const std::string path = run.pixelFileName;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    Memory pool;
    int count = 0;
    char **names = listDirFiles(dir.c_str(), &count, &pool);
    for (int i = 0; i < count; i++)
      if (strncmp(names[i], base.c_str(), base.size()) == 0) before.insert(path + (names[i] + base.size()));
  }
  std::ostringstream text;
  pixel.print(text, run.flags, level, run.pixelFileName, run.pixelCounter);
  std::string s = text.str();
  for (char &c : s)
    if (c == '\r') c = ' ';
  run.out << s;
  if (run.pixelFileName == NULL) return;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string tagText, fileName;
    if (referenceOfLine(s.c_str() + start, end - start, tagText, fileName) && !before.count(fileName) &&
        fileExists(fileName.c_str(), ""))
      run.written.push_back(fileName.c_str());
    start = end + 1;
  }
}

// The longest text value whose NUL bytes are mended in a copy.
constexpr Uint32 kNulValueMax = 1U << 20;

// A string value that holds NUL bytes, as the dump gives it: the NULs that
// end it are padding (as some devices pad their values) and go; any other
// becomes a blank, as a line break does. false when the value holds none.
bool valueWithoutNul(DcmByteString &text, std::string &out) {
  char *value = NULL;
  Uint32 length = 0;
  if (text.getString(value, length).bad() || value == NULL || memchr(value, '\0', length) == NULL) return false;
  out.assign(value, length);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  for (char &c : out)
    if (c == '\0') c = ' ';
  return true;
}

void printObject(DumpRun &run, DcmObject &obj, int level) {
  switch (obj.ident()) {
    case EVR_fileFormat: {
      DcmFileFormat &file = static_cast<DcmFileFormat &>(obj);
      run.out << "\n";
      emitComment(run, level, "# Dicom-File-Format");
      if (file.card() == 0) {
        emitComment(run, level, "# Dicom-File-Format has been erased");
        return;
      }
      for (DcmObject *part = file.nextInContainer(NULL); part != NULL; part = file.nextInContainer(part))
        printObject(run, *part, level);
      return;
    }
    case EVR_metainfo: {
      DcmMetaInfo &meta = static_cast<DcmMetaInfo &>(obj);
      run.out << "\n";
      emitComment(run, level, "# Dicom-Meta-Information-Header");
      emitComment(run, level, std::string("# Used TransferSyntax: ") + DcmXfer(meta.getOriginalXfer()).getXferName());
      // Only the meta header's own elements, in their own form: whatever
      // else a damaged header made the toolkit read into it (elements of
      // the data set, or the data set swallowed by a value) would reach the
      // output unseen by the de-identification.
      printItemContent(run, meta, level + 1, kMetaGroupOnly);
      return;
    }
    case EVR_dataset: {
      DcmDataset &dataset = static_cast<DcmDataset &>(obj);
      run.out << "\n";
      emitComment(run, level, "# Dicom-Data-Set");
      emitComment(run, level, std::string("# Used TransferSyntax: ") + DcmXfer(dataset.getCurrentXfer()).getXferName());
      // Group 0002 is the meta header's alone; the meta header is printed
      // on its own.
      printItemContent(run, dataset, level + 1, kNoMetaGroup);
      return;
    }
    case EVR_item:
    case EVR_dirRecord:  // only a DICOMDIR object holds these; a loaded file has items
      printItem(run, static_cast<DcmItem &>(obj), level);
      return;
    case EVR_SQ:
      printSequence(run, static_cast<DcmSequenceOfItems &>(obj), level);
      return;
    case EVR_PixelData:
    case EVR_pixelSQ:
    case EVR_pixelItem:
      printPixelData(run, obj, level);
      return;
    default:
      break;
  }
  if (DcmOtherByteOtherWord *obow = dynamic_cast<DcmOtherByteOtherWord *>(&obj)) {
    printOtherByteOtherWord(run, *obow, level);
    return;
  }
  // The toolkit prints "(not loaded)" for a value that the load left in the
  // file (one over the read limit); dump2dcm would build the element
  // without it.
  DcmElement *element = dynamic_cast<DcmElement *>(&obj);
  if (element != NULL && !run.shorten() && !element->valueLoaded()) element->loadAllDataIntoMemory();
  if (run.floats != NULL) run.floats->note(obj);
  std::ostringstream line;
  DcmByteString *text = dynamic_cast<DcmByteString *>(&obj);
  std::string value;
  // Only a text value of a sane length is copied: a damaged file may declare
  // a length of gigabytes, and such a value is printed as it stands.
  if (text != NULL && text->valueLoaded() && text->getLengthField() <= kNulValueMax &&
      valueWithoutNul(*text, value)) {
    // The print of a copy that holds the value as dump2dcm is to build it.
    DcmByteString *copy = static_cast<DcmByteString *>(text->clone());
    copy->putString(value.c_str(), static_cast<Uint32>(value.size()));
    copy->print(line, run.flags, level, run.pixelFileName, run.pixelCounter);
    delete copy;
  } else {
    obj.print(line, run.flags, level, run.pixelFileName, run.pixelCounter);
  }
  emitLine(run, line.str());
}

bool isRunRawName(const char *name, const OFString &baseName) {
  const size_t n = baseName.length();
  return n > 0 && strncmp(name, baseName.c_str(), n) == 0 && name[n] == '.' && strstr(name + n + 1, ".raw");
}

}  // namespace

OFCondition printDump(DcmObject &obj, std::ostream &out, size_t flags, const char *pixelFileName,
                      size_t *pixelCounter, OFList<OFString> &written, FloatValueMemory *floats) {
  if (pixelFileName != NULL && strpbrk(pixelFileName, "\r\n") != NULL) return EC_IllegalParameter;
  DumpRun run{out, flags, pixelFileName, pixelCounter, written, floats};
  printObject(run, obj, 0);
  return out.good() ? EC_Normal : EC_InvalidStream;
}

int isKeptMetaElement(DcmObject &object) {
  if (object.getGTag() != 0x0002) return 0;
  const Uint32 length = object.getLengthField();
  switch (object.getETag()) {
    case 0x0000:  // group length, written anew
      return 1;
    case 0x0001:  // file meta information version: two bytes
      return length == 2;
    case 0x0002:  // media storage SOP class and instance, transfer syntax,
    case 0x0003:  // implementation class: UIDs
    case 0x0010:
    case 0x0012:
      return object.ident() == EVR_UI && length <= 64;
    case 0x0013:  // implementation version name
      return length <= 16;
    case 0x0016:  // source, sending and receiving application entity titles
    case 0x0017:
    case 0x0018:
      return object.ident() == EVR_AE && length <= 16;
    default:  // private information and anything unknown: never carried
      return 0;
  }
}

int dumpReferencesAllowed(const char *dumpText, const OFList<OFString> &allowed, OFString &badTag) {
  std::set<std::string> names;
  for (OFListConstIterator(OFString) it = allowed.begin(); it != allowed.end(); ++it) names.insert(it->c_str());
  const char *line = dumpText ? dumpText : "";
  while (*line) {
    const char *lf = strchr(line, '\n');
    const size_t length = lf ? static_cast<size_t>(lf - line) : strlen(line);
    std::string tagText, fileName;
    if (referenceOfLine(line, length, tagText, fileName) && !names.count(fileName)) {
      // The tag as the line gives it, when it is one: the text before a
      // line's first ')' is no tag on a line that a value began.
      badTag = isTagText(tagText) ? tagText.c_str() : "a line that begins with no tag";
      return 0;
    }
    line += length;
    if (*line) line++;
  }
  return 1;
}

bool isDumpTrailer(const std::string &text, std::string *name) {
  size_t p = 0;
  while (p < text.size() && text[p] == ' ') p++;
  if (p == 0) return false;
  if (text.compare(p, 3, "u/l") == 0) {
    p += 3;
  } else {
    const size_t digits = p;
    while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) p++;
    if (p == digits) return false;
  }
  if (p >= text.size() || text[p++] != ',') return false;
  while (p < text.size() && text[p] == ' ') p++;
  const size_t digits = p;
  while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) p++;
  if (p == digits || p >= text.size() || text[p] != ' ') return false;
  if (p + 1 >= text.size() || text[p + 1] == ' ') return false;
  if (name) *name = text.substr(p + 1);
  return true;
}

OFString dumpLinePlace(size_t number, const DcmTagKey *previous) {
  char place[80];
  if (previous != NULL)
    snprintf(place, sizeof place, "dump line %lu, after %s", static_cast<unsigned long>(number),
             previous->toString().c_str());
  else
    snprintf(place, sizeof place, "dump line %lu", static_cast<unsigned long>(number));
  return place;
}

bool dumpElementTags(const char *dumpText, OFVector<DcmTagKey> &tags, OFString &where, size_t *badLine) {
  const char *line = dumpText ? dumpText : "";
  size_t number = 0;
  while (*line) {
    const char *lf = strchr(line, '\n');
    const size_t length = lf ? static_cast<size_t>(lf - line) : strlen(line);
    std::string text(line, length);
    line += length;
    if (*line) line++;
    number++;
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    size_t p = 0;
    while (p < text.size() && text[p] == ' ') p++;
    if (p == text.size() || text[p] == '#') continue;
    const size_t hash = text.rfind('#');
    if (text[p] != '(' || !isHexDigits(text, p + 1, 4) || text.compare(p + 5, 1, ",") != 0 ||
        !isHexDigits(text, p + 6, 4) || text.compare(p + 10, 2, ") ") != 0 || hash == std::string::npos ||
        hash < p + 12 || !isDumpTrailer(text.substr(hash + 1))) {
      where = dumpLinePlace(number, tags.empty() ? NULL : &tags.back());
      if (badLine != NULL) *badLine = number;
      return false;
    }
    const unsigned group = static_cast<unsigned>(strtoul(text.substr(p + 1, 4).c_str(), NULL, 16));
    const unsigned element = static_cast<unsigned>(strtoul(text.substr(p + 6, 4).c_str(), NULL, 16));
    tags.push_back(DcmTagKey(static_cast<Uint16>(group), static_cast<Uint16>(element)));
  }
  return true;
}

int dumpMatchesFile(const char *dumpText, DcmFileFormat &file, OFString &problem) {
  OFVector<DcmTagKey> printed, expected;
  OFString where;
  size_t badLine = 0;
  const bool whole = dumpElementTags(dumpText, printed, where, &badLine);
  // The file's own elements, each printed on one line whatever its value.
  // Messages name the file's tags alone: in an outside program's dump a
  // value may have started lines that read as any element.
  std::ostringstream text;
  OFList<OFString> none;
  printDump(file, text, DCMTypes::PF_shortenLongTagValues, NULL, NULL, none);
  if (!dumpElementTags(text.str().c_str(), expected, where)) {
    problem = "cannot list the file's elements";
    return 0;
  }
  if (!whole) {
    const size_t before = printed.size();
    problem = "a line of the dump is no element line: " +
              dumpLinePlace(badLine, before > 0 && before <= expected.size() ? &expected[before - 1] : NULL);
    return 0;
  }
  for (size_t i = 0; i < printed.size() || i < expected.size(); i++) {
    if (i < printed.size() && i < expected.size() && printed[i] == expected[i]) continue;
    char at[64];
    snprintf(at, sizeof at, "element line %lu", static_cast<unsigned long>(i + 1));
    problem = OFString("the dump does not match the file's elements at ") + at;
    if (i < expected.size()) problem += ", where the file holds " + expected[i].toString();
    return 0;
  }
  return 1;
}

OFList<OFString> runRawFiles(const OFString &dir, const OFString &baseName) {
  OFList<OFString> files;
  Memory pool;
  int count = 0;
  char **names = listDirFiles(dir.c_str(), &count, &pool);
  for (int i = 0; i < count; i++) {
    if (!isRunRawName(names[i], baseName)) continue;
    OFString path;
    OFStandard::combineDirAndFilename(path, dir, names[i]);
    files.push_back(path);
  }
  return files;
}

int removeRunRawFiles(const OFString &dir, const OFString &baseName) {
  int removed = 0;
  const OFList<OFString> files = runRawFiles(dir, baseName);
  for (OFListConstIterator(OFString) it = files.begin(); it != files.end(); ++it)
    if (deleteFile(it->c_str(), "") == 0) removed++;
  return removed;
}
