#include "pixscrub/dictload.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dcmtk/dcmdata/dctypes.h"

namespace {

// The toolkit reads a line with fgets into a buffer of this size, less one
// byte for the NUL: a longer line would be read as two.
constexpr size_t kLongestLine = DCM_MAXDICTLINESIZE - 2;

// The characters the toolkit's isspace strips (the C locale).
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool hasSpace(const char *s, const char *end) {
  for (; s < end; ++s)
    if (isSpace(*s)) return true;
  return false;
}

// Takes the white space out of [s, end); returns the new end.
char *withoutSpace(char *s, char *end) {
  char *to = s;
  for (; s < end; ++s)
    if (!isSpace(*s)) *to++ = *s;
  return to;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One to four hex digits from *p on; *p moves past them.
bool readHex(const char *&p, const char *end, unsigned &value) {
  value = 0;
  int digits = 0;
  for (int d; p < end && (d = hexValue(*p)) >= 0; ++p)
    if (++digits <= 4) value = value * 16 + static_cast<unsigned>(d);
  return digits >= 1 && digits <= 4;
}

// A group or element part: "H", "H-H" (even only) or "H-r-H" with the
// restriction r, as the toolkit's sscanf forms read them.
bool parseTagPart(const char *p, const char *end, unsigned &low, unsigned &high, DcmDictRangeRestriction &r) {
  r = DcmDictRange_Unspecified;
  if (!readHex(p, end, low)) return false;
  if (p == end) {
    high = low;
    return true;
  }
  if (*p++ != '-' || p == end) return false;
  if (p + 1 < end && p[1] == '-') {
    switch (*p) {
      case 'o': case 'O': r = DcmDictRange_Odd; break;
      case 'e': case 'E': r = DcmDictRange_Even; break;
      case 'u': case 'U': r = DcmDictRange_Unspecified; break;
      default: return false;
    }
    p += 2;
  } else {
    r = DcmDictRange_Even;
  }
  return readHex(p, end, high) && p == end;
}

// "(G,E)" or "(G,"creator",E)", white space inside the creator only; a
// creator of "" names none, as with the toolkit. The creator's closing
// quote becomes its NUL.
bool parseTagField(char *s, char *end, PlainDictionaryEntry &e) {
  if (end - s < 5 || *s != '(' || end[-1] != ')') return false;
  char *comma = static_cast<char *>(memchr(s, ',', static_cast<size_t>(end - s)));
  if (!comma || hasSpace(s, comma) || !parseTagPart(s + 1, comma, e.group, e.upperGroup, e.groupRestriction))
    return false;
  char *element = comma + 1;
  e.creator = NULL;
  if (*element == '"') {
    char *close = static_cast<char *>(memchr(element + 1, '"', static_cast<size_t>(end - element - 1)));
    // The toolkit copies a creator into a buffer of 64 bytes.
    if (!close || close - element - 1 >= 64 || close[1] != ',') return false;
    if (close > element + 1) e.creator = element + 1;
    *close = '\0';
    element = close + 2;
  }
  char *last = end - 1;  // the closing parenthesis, the only one after the element
  if (element > last || hasSpace(element, last) || memchr(element, ')', static_cast<size_t>(last - element)))
    return false;
  return parseTagPart(element, last, e.element, e.upperElement, e.elementRestriction);
}

// Up to nine decimal digits from *p on.
bool readDecimal(const char *&p, const char *end, int &value) {
  value = 0;
  int digits = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p)
    if (++digits <= 9) value = value * 10 + (*p - '0');
  return digits >= 1 && digits <= 9;
}

// "n", "D", "Dn", "D-n", "D-D" and "D-Dn": the forms the toolkit's sscanf
// chain reads the same way whatever follows them.
bool parseVM(const char *p, const char *end, int &vmMin, int &vmMax) {
  if (end - p == 1 && *p == 'n') {
    vmMin = 1;
    vmMax = DcmVariableVM;
    return true;
  }
  if (!readDecimal(p, end, vmMin)) return false;
  if (p == end) {
    vmMax = vmMin;
    return true;
  }
  if (*p == 'n') {
    vmMax = DcmVariableVM;
    return p + 1 == end;
  }
  if (*p++ != '-') return false;
  if (p + 1 == end && *p == 'n') {
    vmMax = DcmVariableVM;
    return true;
  }
  int upper = 0;
  if (!readDecimal(p, end, upper)) return false;
  if (p == end) {
    vmMax = upper;
    return true;
  }
  vmMax = DcmVariableVM;
  return *p == 'n' && p + 1 == end;
}

// The toolkit's VR of a VR field. Its lookup depends on the first two
// characters only (fewer when the field is shorter): each pair is looked
// up once per read.
class VrNames {
 public:
  VrNames() : known_(65536, -1) {}
  DcmEVR operator()(const char *name) {
    const unsigned char c1 = static_cast<unsigned char>(name[0]);
    const unsigned char c2 = c1 ? static_cast<unsigned char>(name[1]) : 0;
    short &evr = known_[c1 * 256u + c2];
    if (evr < 0) {
      const char pair[3] = {static_cast<char>(c1), static_cast<char>(c2), '\0'};
      DcmVR vr;
      vr.setVR(pair);
      evr = static_cast<short>(vr.getEVR());
    }
    return static_cast<DcmEVR>(evr);
  }

 private:
  std::vector<short> known_;
};

// One line that is neither blank nor a comment, its trailing white space
// gone: tab-separated fields tag, VR, name and optionally VM and version.
bool parseEntryLine(char *line, char *end, VrNames &vrNamed, PlainDictionaryEntry &e) {
  char *fields[5], *ends[5];
  int count = 0;
  for (char *p = line;;) {
    char *tab = static_cast<char *>(memchr(p, '\t', static_cast<size_t>(end - p)));
    if (count == 5) return false;
    fields[count] = p;
    ends[count++] = tab ? tab : end;
    if (!tab) break;
    p = tab + 1;
  }
  if (count < 3) return false;
  // The toolkit takes every white space out of these fields.
  for (int i = 1; i < count; i++) ends[i] = withoutSpace(fields[i], ends[i]);
  if (!parseTagField(fields[0], ends[0], e)) return false;
  e.vmMin = e.vmMax = 1;
  if (count >= 4 && !parseVM(fields[3], ends[3], e.vmMin, e.vmMax)) return false;
  for (int i = 1; i < count; i++) *ends[i] = '\0';
  e.vr = vrNamed(fields[1]);
  if (e.vr == EVR_UNKNOWN) return false;
  e.name = fields[2];
  e.version = count == 5 ? fields[4] : "DICOM";
  return true;
}

// Parses out.text, the file's bytes and a closing NUL.
bool parseText(PlainDictionary &out) {
  out.entries.clear();
  const size_t size = out.text.size() - 1;
  char *p = out.text.data();
  char *const textEnd = p + size;
  if (memchr(p, '\0', size)) return false;
  size_t lines = 1;
  for (const char *n = p; (n = static_cast<const char *>(memchr(n, '\n', static_cast<size_t>(textEnd - n)))); ++n)
    ++lines;
  out.entries.reserve(lines);
  VrNames vrNamed;
  while (p < textEnd) {
    char *newline = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(textEnd - p)));
    char *end = newline ? newline : textEnd;
    char *next = newline ? newline + 1 : textEnd;
    if (static_cast<size_t>(end - p) > kLongestLine) return false;
    while (end > p && isSpace(end[-1])) --end;
    char *first = p;
    while (first < end && isSpace(*first)) ++first;
    if (first < end && *first != '#') {
      PlainDictionaryEntry e;
      if (!parseEntryLine(p, end, vrNamed, e)) return false;
      out.entries.push_back(e);
    }
    p = next;
  }
  return true;
}

// The bytes of the regular file at path and a closing NUL into text.
bool readWholeFile(const char *path, std::vector<char> &text) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    text.assign(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    while (got + 1 < text.size()) {
      const ssize_t n = read(fd, &text[got], text.size() - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got + 1 == text.size();
  }
  close(fd);
  return ok;
}

}  // namespace

bool parsePlainDictionary(const char *data, size_t size, PlainDictionary &out) {
  out.text.assign(data, data + size);
  out.text.push_back('\0');
  return parseText(out);
}

void addPlainDictionary(const PlainDictionary &plain, DcmDataDictionary &dict) {
  for (const PlainDictionaryEntry &e : plain.entries) {
    DcmDictEntry *entry = new DcmDictEntry(
        static_cast<Uint16>(e.group), static_cast<Uint16>(e.element), static_cast<Uint16>(e.upperGroup),
        static_cast<Uint16>(e.upperElement), DcmVR(e.vr), e.name, e.vmMin, e.vmMax, e.version, OFFalse, e.creator);
    entry->setGroupRangeRestriction(e.groupRestriction);
    entry->setElementRangeRestriction(e.elementRestriction);
    dict.addEntry(entry);
  }
}

bool preloadDictionary(const char *path) {
  // The global dictionary's entries keep their texts in this copy of the
  // file, for as long as the process lives.
  static PlainDictionary *kept = NULL;
  // A list of files (the toolkit splits the variable at its separator) is
  // the toolkit's to read.
  if (kept || strchr(path, ENVIRONMENT_PATH_SEPARATOR)) return false;
  kept = new PlainDictionary;
  if (!readWholeFile(path, kept->text) || !parseText(*kept)) {
    delete kept;
    kept = NULL;
    return false;
  }
  const PlainDictionary &plain = *kept;

  // The toolkit builds its dictionary from DCMDICTPATH on first use. Built
  // from a list of two empty names, which it skips, it holds just what it
  // holds before it reads a file and counts as loaded, as after any load
  // without errors; the entries then follow in the file's order, as the
  // toolkit's loader adds them, and the log has the loader's line.
  const char *old = getenv(DCM_DICT_ENVIRONMENT_VARIABLE);
  const std::string previous = old ? old : "";
  setenv(DCM_DICT_ENVIRONMENT_VARIABLE, ":", 1);
  DcmDataDictionary &dict = dcmDataDict.wrlock();
  const bool fresh = dict.isDictionaryLoaded() && dict.numberOfEntries() == 0;
  if (old) setenv(DCM_DICT_ENVIRONMENT_VARIABLE, fresh ? path : previous.c_str(), 1);
  else if (fresh) setenv(DCM_DICT_ENVIRONMENT_VARIABLE, path, 1);
  else unsetenv(DCM_DICT_ENVIRONMENT_VARIABLE);
  if (fresh) {
    DCMDATA_DEBUG("DcmDataDictionary: Loading file: " << path);
    addPlainDictionary(plain, dict);
  } else {
    // Not as expected (used before, or a toolkit that reads the variable
    // otherwise): what the toolkit would have built from the variable.
    dict.reloadDictionaries(OFTrue, OFTrue);
  }
  dcmDataDict.wrunlock();
  if (!fresh) {
    delete kept;
    kept = NULL;
  }
  return fresh;
}
