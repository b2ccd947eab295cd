#include "core/dicom/dicomnest.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace dicomnest {
namespace {

constexpr uint32_t kUndefined = 0xFFFFFFFFu;
constexpr uint32_t kItemTag = 0xFFFEE000u;
constexpr uint32_t kItemEndTag = 0xFFFEE00Du;
constexpr uint32_t kSequenceEndTag = 0xFFFEE0DDu;
constexpr uint32_t kPixelDataTag = 0x7FE00010u;
constexpr uint32_t kGroupLengthTag = 0x00020000u;
constexpr uint32_t kTransferSyntaxTag = 0x00020010u;
constexpr uint32_t kDirectoryRecordsTag = 0x00041220u;

struct Encoding {
  bool explicitVr, bigEndian;
};
constexpr Encoding kImplicitLittle{false, false};
constexpr Encoding kExplicitLittle{true, false};

// How the toolkit reads a value by its explicit VR, and the size of the
// length field that follows the VR (after two reserved bytes or not).
enum class Read { kPlain, kSequence, kUnknown, kBytes, kFault };
struct Vr {
  Read read;
  int reserved, lengthBytes;
};

Vr vrOf(unsigned char a, unsigned char b, uint32_t tag) {
  const auto is = [&](const char *list) {
    for (const char *p = list; *p; p += 3)
      if (p[0] == a && p[1] == b) return true;
    return false;
  };
  if (a == 'S' && b == 'Q') return {Read::kSequence, 2, 4};
  if (a == 'U' && b == 'N') return {Read::kUnknown, 2, 4};
  // "OX" on Pixel Data is a known writer's slip that the toolkit reads as OW.
  if (is("OB OW ox px ") || (tag == kPixelDataTag && a == 'O' && b == 'X')) return {Read::kBytes, 2, 4};
  if (is("OD OF OL OV SV UC UR UT UV lt ")) return {Read::kPlain, 2, 4};
  if (is("AE AS AT CS DA DS DT FL FD IS LO LT PN SH SL SS ST TM UI UL US xs up ")) return {Read::kPlain, 0, 2};
  // The toolkit rejects an element that claims these.
  if (a == 'n' && b == 'a') return {Read::kFault, 0, 4};
  if (a == 'p' && b == 'i') return {Read::kFault, 0, 2};
  // Two capitals: a VR of a later standard, with a long length field;
  // anything else an illegal VR with a short one.
  if (a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z') return {Read::kUnknown, 2, 4};
  return {Read::kUnknown, 0, 2};
}

// The VRs that the toolkit takes for one when it guesses whether a data set
// is in explicit VR.
bool isStandardVr(unsigned char a, unsigned char b) {
  static const char kStandard[] =
      "AE AS AT CS DA DS DT FL FD IS LO LT OB OD OF OL OV OW PN SH SL SQ SS ST SV TM UC UI UL UN UR US UT UV ";
  for (const char *p = kStandard; *p; p += 3)
    if (p[0] == a && p[1] == b) return true;
  return false;
}

bool isDelimiter(uint32_t tag) { return tag == kItemTag || tag == kItemEndTag || tag == kSequenceEndTag; }

enum class Outcome {
  kReadable,  // to its end, or to a fault at which the toolkit stops reading too
  kTooDeep,
  kUnclear,  // the toolkit may read on in a way this look does not follow
};

// One reading of a data set, with an explicit stack in place of recursion.
class Look {
 public:
  Look(const unsigned char *data, uint64_t size) : d_(data), size_(size) {}

  Outcome dataSet(uint64_t begin, Encoding enc);
  uint64_t where() const { return where_; }

  struct Element {
    uint32_t tag, length;
    Vr vr;
    uint64_t value;  // where the value begins
  };
  // The header of the element at `at` when it fits below `limit`.
  bool element(uint64_t at, Encoding enc, uint64_t limit, Element *e) const;

  uint32_t u16(uint64_t at, bool big) const {
    return big ? (uint32_t{d_[at]} << 8 | d_[at + 1]) : (d_[at] | uint32_t{d_[at + 1]} << 8);
  }
  uint32_t u32(uint64_t at, bool big) const {
    return big ? (u16(at, true) << 16 | u16(at + 2, true)) : (u16(at, false) | u16(at + 2, false) << 16);
  }
  uint32_t tagAt(uint64_t at, bool big) const { return u16(at, big) << 16 | u16(at + 2, big); }

 private:
  enum Kind : unsigned char { kDataSet, kItem, kSequence, kFragments };
  struct Frame {
    Kind kind;
    Encoding enc;
    uint64_t start;   // its first byte after the header
    uint32_t length;  // its length field; kUndefined: up to its delimiter
    uint64_t limit;   // nothing inside may pass this
    // A region that the toolkit may read as structure or skip whole (which
    // one, only its dictionary knows): an implicit VR value that begins like
    // a sequence, or an item of a private implicit VR element of undefined
    // length that the dictionary may call encapsulated pixels. Its reading as
    // structure must end where the region ends, and must not stop at a fault
    // (the skipping reading goes on after it).
    bool guessed;
    bool withinGuess;    // it or a frame around it is guessed
    bool maybeFragments;  // its items of defined length are guessed regions
    // An item whose elements the toolkit holds to its length; it does not
    // for the records of a directory record sequence.
    bool lengthHeld;
    uint32_t tag;  // of a sequence
  };

  // A fault of the file at `at`: the toolkit stops reading there, unless a
  // guessed region around it is skipped whole.
  Outcome fault(const Frame &f, uint64_t at) {
    if (!f.withinGuess) return Outcome::kReadable;
    where_ = at;
    return Outcome::kUnclear;
  }
  Outcome unclear(uint64_t at) {
    where_ = at;
    return Outcome::kUnclear;
  }

  const unsigned char *d_;
  uint64_t size_;
  uint64_t where_ = 0;
};

bool Look::element(uint64_t at, Encoding enc, uint64_t limit, Element *e) const {
  if (limit - at < 8) return false;
  e->tag = tagAt(at, enc.bigEndian);
  // Delimiters have no VR, in explicit VR too.
  if (!enc.explicitVr || isDelimiter(e->tag)) {
    e->vr = {Read::kPlain, 0, 4};
    e->length = u32(at + 4, enc.bigEndian);
    e->value = at + 8;
    return true;
  }
  e->vr = vrOf(d_[at + 4], d_[at + 5], e->tag);
  const uint64_t field = at + 6 + e->vr.reserved;
  if (limit - at < 6 + uint64_t(e->vr.reserved) + e->vr.lengthBytes) return false;
  e->length = e->vr.lengthBytes == 4 ? u32(field, enc.bigEndian) : u16(field, enc.bigEndian);
  e->value = field + e->vr.lengthBytes;
  return true;
}

Outcome Look::dataSet(uint64_t begin, Encoding enc) {
  std::vector<Frame> frames;
  frames.reserve(2 * kDepthMax + 2);
  frames.push_back({kDataSet, enc, begin, kUndefined, size_, false, false, false, false, 0});
  uint64_t at = begin;
  int depth = 0;  // the sequences open

  // Ends the innermost frame at `at`; false when a guessed region would end
  // elsewhere than its reading as structure.
  const auto close = [&]() {
    const Frame &f = frames.back();
    if (f.guessed && at != f.start + f.length) return false;
    if (f.kind == kSequence || f.kind == kFragments) --depth;
    frames.pop_back();
    return true;
  };
  // Opens a sequence at the value of e, bounded by limit.
  const auto open = [&](Kind kind, Encoding inner, const Element &e, uint64_t limit, bool guessed,
                        bool maybeFragments) {
    if (depth == kDepthMax) return false;
    ++depth;
    const bool within = guessed || frames.back().withinGuess;
    frames.push_back({kind, inner, e.value, e.length, limit, guessed, within, maybeFragments, false, e.tag});
    at = e.value;
    return true;
  };

  for (;;) {
    Frame &f = frames.back();
    if (f.length != kUndefined && at - f.start >= f.length) {
      if (!close()) return unclear(at);
      continue;
    }

    if (f.kind == kSequence || f.kind == kFragments) {
      // Item headers: a tag and a 4-byte length, in explicit VR too.
      if (f.limit - at < 8) return fault(f, at);
      const uint32_t tag = tagAt(at, f.enc.bigEndian), length = u32(at + 4, f.enc.bigEndian);
      const uint64_t itemAt = at;
      at += 8;
      if (tag == kSequenceEndTag) {
        if (!close()) return unclear(itemAt);
        continue;
      }
      if (tag != kItemTag) return fault(f, itemAt);
      if (f.kind == kFragments) {
        // Undefined on a fragment reads as 4 GiB of value: past any end here.
        if (f.limit - at < length) return fault(f, itemAt);
        at += length;
        continue;
      }
      Frame item{kItem, f.enc, at, length, f.limit, false, f.withinGuess, false, f.tag != kDirectoryRecordsTag, 0};
      if (f.maybeFragments && length != kUndefined && f.limit - at >= length) {
        item.limit = at + length;
        item.guessed = item.withinGuess = true;
      }
      frames.push_back(item);
      continue;
    }

    // An element of the data set or of an item.
    if (f.kind == kDataSet && at == f.limit) return Outcome::kReadable;
    Element e;
    if (!element(at, f.enc, f.limit, &e)) return fault(f, at);
    // The toolkit holds a defined-length item's elements to its length.
    if (f.kind == kItem && f.lengthHeld && f.length != kUndefined && e.length != kUndefined) {
      const uint64_t used = e.value - f.start;
      if (used <= f.length ? e.length > f.length - used : e.tag == kSequenceEndTag) return fault(f, at);
    }
    if (e.tag == kItemEndTag) {
      // Ends an item of either length; ends the data set for good.
      if (f.kind == kDataSet) return Outcome::kReadable;
      at = e.value;
      if (!close()) return unclear(at);
      continue;
    }
    if (e.tag == kItemTag || e.tag == kSequenceEndTag) return fault(f, at);

    bool opened = true;
    bool plain = false;
    if (f.enc.explicitVr) {
      switch (e.vr.read) {
        case Read::kFault:
          return fault(f, at);
        case Read::kSequence:
          opened = open(kSequence, f.enc, e, f.limit, false, false);
          break;
        case Read::kUnknown:
          // Undefined length: a sequence of implicit VR little endian items.
          if (e.length == kUndefined) opened = open(kSequence, kImplicitLittle, e, f.limit, false, false);
          else plain = true;
          break;
        case Read::kBytes:
          if (e.length == kUndefined) opened = open(kFragments, f.enc, e, f.limit, false, false);
          else plain = true;
          break;
        case Read::kPlain:
          plain = true;
          break;
      }
    } else if (e.length == kUndefined) {
      if (e.tag == kPixelDataTag) {
        opened = open(kFragments, f.enc, e, f.limit, false, false);
      } else if (f.enc.bigEndian) {
        // A sequence whose items are big endian when the dictionary knows
        // it, little endian when not.
        return unclear(at);
      } else {
        // A private one may be encapsulated pixels by the dictionary.
        opened = open(kSequence, f.enc, e, f.limit, false, (e.tag >> 16) & 1);
      }
    } else if (e.length > 0 && e.tag != kPixelDataTag) {
      // Only the dictionary says whether a defined-length implicit VR value
      // is a sequence; one that begins like one is read as one.
      if (f.limit - e.value < 4) {
        if (f.withinGuess) return unclear(at);
        plain = true;
      } else {
        const uint32_t first = tagAt(e.value, f.enc.bigEndian);
        if (first != kItemTag && first != kSequenceEndTag) {
          plain = true;
        } else if (f.limit - e.value >= e.length) {
          opened = open(kSequence, f.enc, e, e.value + e.length, true, false);
        } else if (f.withinGuess) {
          return unclear(at);
        } else {
          // Past the end of the file either way: as a plain value it ends the
          // reading, so only its reading as a sequence goes on.
          opened = open(kSequence, f.enc, e, f.limit, false, false);
        }
      }
    } else {
      plain = true;
    }
    if (!opened) {
      where_ = at;
      return Outcome::kTooDeep;
    }
    if (plain) {
      // Undefined on a plain value reads as 4 GiB: past any end here.
      if (f.limit - e.value < e.length) return fault(f, at);
      at = e.value + e.length;
    }
  }
}

// The transfer syntax of the data set, from the meta header's UID.
enum class Syntax { kImplicitLittle, kExplicitLittle, kExplicitBig, kDeflated, kGuessed };

Syntax syntaxOf(const unsigned char *value, uint32_t length) {
  // As the toolkit takes a UID: white space dropped, up to the first NUL.
  std::string uid;
  for (uint32_t i = 0; i < length && value[i] != '\0' && uid.size() <= 64; ++i)
    if (!strchr(" \t\n\v\f\r", value[i])) uid += static_cast<char>(value[i]);
  if (uid == "1.2.840.10008.1.2" || uid == "1.2.840.113619.5.2") return Syntax::kImplicitLittle;
  if (uid == "1.2.840.10008.1.2.1") return Syntax::kExplicitLittle;
  if (uid == "1.2.840.10008.1.2.2") return Syntax::kExplicitBig;
  if (uid == "1.2.840.10008.1.2.1.99" || uid == "1.2.840.10008.1.2.4.95") return Syntax::kDeflated;
  // Every other syntax the toolkit knows is explicit VR little endian; for
  // one it does not know (or none) it guesses among the four plain ones.
  return Syntax::kGuessed;
}

enum class MetaOutcome { kRead, kStops, kUnclear };
struct Meta {
  uint64_t end = 0;  // where the data set begins
  Syntax syntax = Syntax::kGuessed;
};

// The file meta header that begins at `at`, read as the toolkit reads it:
// to its group length, or while the elements are of group 2 when the group
// length is missing. Only its plain form, explicit VR little endian without
// sequences, is taken; without one the data set begins at `at`.
MetaOutcome readMeta(const Look &look, const unsigned char *d, uint64_t size, uint64_t at, Meta *meta) {
  meta->end = at;
  // Too short to hold a meta header element: the toolkit stops, and there
  // is no room to nest.
  if (size - at < 12) return MetaOutcome::kStops;
  const auto groupTwo = [&](uint64_t p) { return size - p >= 2 && d[p] == 0x02 && d[p + 1] == 0x00; };
  if (!groupTwo(at)) return d[at] == 0x00 && d[at + 1] == 0x02 ? MetaOutcome::kUnclear : MetaOutcome::kRead;
  if (!isStandardVr(d[at + 4], d[at + 5])) return MetaOutcome::kUnclear;

  const uint64_t start = at;
  bool counted = false;
  uint32_t length = 0;
  Look::Element e;
  if (!look.element(at, kExplicitLittle, size, &e)) return MetaOutcome::kStops;
  if (e.tag == kGroupLengthTag) {
    if (d[at + 4] != 'U' || d[at + 5] != 'L' || e.length != 4 || size - e.value < 4) return MetaOutcome::kUnclear;
    // The toolkit adds the group length element's own 12 bytes, in 32 bits;
    // the sum all ones stands for no length.
    length = look.u32(e.value, false) + 12u;
    counted = length != kUndefined;
    at = e.value + 4;
  }
  bool syntaxSeen = false;
  while (at < size && (counted ? at - start < length : groupTwo(at))) {
    if (!look.element(at, kExplicitLittle, size, &e)) return MetaOutcome::kStops;
    if (e.tag == kItemEndTag) {
      at = e.value;
      break;
    }
    if (e.tag == kItemTag || e.tag == kSequenceEndTag || e.vr.read == Read::kFault) return MetaOutcome::kStops;
    if (e.vr.read == Read::kSequence || (e.length == kUndefined && e.vr.read != Read::kPlain))
      return MetaOutcome::kUnclear;
    if (size - e.value < e.length) return MetaOutcome::kStops;
    if (e.tag == kTransferSyntaxTag && !syntaxSeen) {
      // The toolkit keeps the first of two.
      syntaxSeen = true;
      if (d[at + 4] != 'U' || d[at + 5] != 'I') return MetaOutcome::kUnclear;
      meta->syntax = syntaxOf(d + e.value, e.length);
    }
    at = e.value + e.length;
  }
  meta->end = at;
  return MetaOutcome::kRead;
}

// What an inflation made of a raw deflate stream.
struct Inflated {
  uint64_t made = 0;    // bytes inflated
  bool ended = false;   // the stream's last block ended it
  uint64_t used = 0;    // stream bytes taken
  bool fault = false;   // it broke off in data that are no deflate stream
};

// Inflates raw deflate (as the toolkit reads a deflated data set): into
// `into`, up to `capacity` bytes, or, without `into`, only counting up to
// one byte past `capacity`. A corrupt stream gives what came before the
// fault, as the toolkit sees it.
Inflated inflateRaw(const unsigned char *in, uint64_t size, unsigned char *into, uint64_t capacity) {
  Inflated result;
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
    result.made = capacity + 1;
    return result;
  }
  unsigned char scratch[1 << 16];
  uint64_t fed = 0, made = 0;
  while (made <= capacity && !(into && made == capacity)) {
    if (z.avail_in == 0 && fed < size) {
      const uint64_t chunk = size - fed < (1u << 30) ? size - fed : (1u << 30);
      z.next_in = const_cast<unsigned char *>(in + fed);
      z.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    const uint64_t room = into ? capacity - made : sizeof scratch;
    z.next_out = into ? into + made : scratch;
    z.avail_out = static_cast<uInt>(room < sizeof scratch ? room : sizeof scratch);
    const uInt offered = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const uint64_t got = offered - z.avail_out;
    made += got;
    result.ended = rc == Z_STREAM_END;
    result.fault = rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR;
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
    if (z.avail_in == 0 && fed == size && got == 0) break;
  }
  result.used = fed - z.avail_in;
  inflateEnd(&z);
  result.made = made;
  return result;
}

// The deflated data set inflated into out; false when it would pass
// kInflatedMax. Counted first: a stream that inflates too far takes no
// memory.
bool inflateDataSet(const unsigned char *in, uint64_t size, std::string *out) {
  const uint64_t length = inflateRaw(in, size, nullptr, kInflatedMax).made;
  if (length > kInflatedMax) return false;
  out->resize(length);
  if (length > 0) inflateRaw(in, size, reinterpret_cast<unsigned char *>(&(*out)[0]), length);
  return true;
}

std::string tooDeep() { return "its sequences nest deeper than " + std::to_string(kDepthMax) + " levels"; }

// Calls look(bytes, size) with the regular file at path mapped (an empty
// file gives null and 0); false with the reason in problem when it is no
// regular file or cannot be mapped, and `unopened` when it cannot be opened.
template <typename Look>
bool withMappedFile(const std::string &path, std::string *problem, bool unopened, Look look) {
  // Never waits for a writer: a FIFO in the file's place is refused below.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *problem = "it cannot be opened";
    return unopened;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *problem = "it is no regular file";
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    close(fd);
    return look(nullptr, size_t{0});
  }
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    *problem = "it cannot be mapped";
    return false;
  }
  const bool ok = look(static_cast<const unsigned char *>(map), size);
  munmap(map, size);
  return ok;
}

}  // namespace

bool holdsNoElement(const unsigned char *data, size_t size) {
  if (size < kValueElementMin) return true;
  for (size_t i = 0; i < size; ++i)
    if (data[i] != 0) return false;
  return true;
}

bool deflatedStreamEnds(const unsigned char *data, size_t size, std::string *problem) {
  const Inflated inflated = inflateRaw(data, size, nullptr, kInflatedMax);
  if (inflated.made > kInflatedMax) {
    *problem = "its deflated data set inflates beyond " + std::to_string(kInflatedMax >> 20) + " MiB";
    return false;
  }
  if (inflated.fault) {
    *problem = "its deflated data set breaks off at byte " + std::to_string(inflated.used) + " of its " +
               std::to_string(size) + " deflated bytes, in data that no deflate stream holds";
    return false;
  }
  if (!inflated.ended) {
    *problem = "its deflated data set breaks off at the end of its " + std::to_string(size) +
               " deflated bytes, before its last block";
    return false;
  }
  if (!holdsNoElement(data + inflated.used, size - inflated.used)) {
    *problem = "its deflated data set ends at byte " + std::to_string(inflated.used) + " of its " +
               std::to_string(size) + " deflated bytes, before the file's bytes do";
    return false;
  }
  return true;
}

bool deflatedStreamEndsInFile(const std::string &path, uint64_t offset, std::string *problem) {
  return withMappedFile(path, problem, false, [&](const unsigned char *data, size_t size) {
    if (offset > size) {
      *problem = "its deflated data set begins past its end";
      return false;
    }
    return deflatedStreamEnds(data + offset, size - offset, problem);
  });
}

bool fileHoldsNoElementFrom(const std::string &path, uint64_t offset) {
  std::string problem;
  return withMappedFile(path, &problem, false, [&](const unsigned char *data, size_t size) {
    return offset <= size && holdsNoElement(data + offset, size - offset);
  });
}

bool check(const unsigned char *data, size_t size, std::string *problem, Strictness strictness) {
  const bool depthOnly = strictness == Strictness::kDepthOnly;
  // The toolkit counts the bytes of a sequence or an item in 32 bits.
  if (uint64_t{size} >= (uint64_t{1} << 32)) {
    *problem = "it is 4 GiB or larger";
    return depthOnly;
  }
  Look look(data, size);
  const uint64_t metaAt = size >= 132 && memcmp(data + 128, "DICM", 4) == 0 ? 132 : 0;
  Meta meta;
  switch (readMeta(look, data, size, metaAt, &meta)) {
    case MetaOutcome::kStops:
      return true;
    case MetaOutcome::kUnclear:
      *problem = "its file meta header is not the plain explicit VR little endian one";
      return depthOnly;
    case MetaOutcome::kRead:
      break;
  }

  if (meta.syntax == Syntax::kDeflated) {
    std::string inflated;
    if (!inflateDataSet(data + meta.end, size - meta.end, &inflated)) {
      *problem = "its deflated data set inflates beyond " + std::to_string(kInflatedMax >> 20) + " MiB";
      return depthOnly;
    }
    Look inner(reinterpret_cast<const unsigned char *>(inflated.data()), inflated.size());
    switch (inner.dataSet(0, kExplicitLittle)) {
      case Outcome::kReadable:
        return true;
      case Outcome::kTooDeep:
        *problem = tooDeep();
        return false;
      case Outcome::kUnclear:
        *problem = "its structure at byte " + std::to_string(inner.where()) +
                   " of the inflated data set can be read two ways";
        return depthOnly;
    }
  }

  static const Encoding kFour[] = {kExplicitLittle, kImplicitLittle, {true, true}, {false, true}};
  Encoding one = kExplicitLittle;
  const Encoding *readings = &one;
  size_t count = 1;
  if (meta.syntax == Syntax::kImplicitLittle) one = kImplicitLittle;
  else if (meta.syntax == Syntax::kExplicitBig) one = {true, true};
  else if (meta.syntax == Syntax::kGuessed) readings = kFour, count = 4;
  bool unclear = false;
  uint64_t where = 0;
  for (size_t i = 0; i < count; ++i) {
    const Outcome outcome = look.dataSet(meta.end, readings[i]);
    if (outcome == Outcome::kTooDeep) {
      *problem = tooDeep();
      return false;
    }
    if (outcome == Outcome::kUnclear && !unclear) {
      unclear = true;
      where = look.where();
    }
  }
  if (unclear) {
    *problem = "its structure at byte " + std::to_string(where) + " can be read two ways";
    return depthOnly;
  }
  return true;
}

bool checkFile(const std::string &path, std::string *problem, Strictness strictness) {
  // One that cannot be opened: the reader, which fails on it as well, says
  // why.
  return withMappedFile(path, problem, strictness == Strictness::kDepthOnly,
                        [&](const unsigned char *data, size_t size) { return check(data, size, problem, strictness); });
}

}  // namespace dicomnest
