// The bounded look at how deeply a DICOM file's sequences nest, against the
// toolkit's own reader: bytes that the look lets through, the toolkit reads
// (as measurewire and reportwire load a file) into a tree no deeper than
// the look's limit, and without running out of stack. Refused bytes never
// reach the toolkit: sparing it those is what the look is for.
//
// The same bytes as the stream of a deflated data set, against zlib's own
// inflation: a stream that the look says inflates whole ends in its last
// block, and what follows it holds no element.
#include "dcmtk/config/osconfig.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcsequen.h"
#include "dcmtk/oflog/oflog.h"
#include "fuzz_util.h"
#include "core/dicom/dicomnest.h"

namespace {

// The deepest nesting of sequences in the toolkit's tree, walked without
// recursion.
int depthOf(DcmItem *top) {
  struct At {
    DcmItem *item;
    unsigned long next;
    int depth;
  };
  std::vector<At> stack;
  if (top) stack.push_back({top, 0, 0});
  int deepest = 0;
  while (!stack.empty()) {
    At &at = stack.back();
    if (at.next >= at.item->card()) {
      stack.pop_back();
      continue;
    }
    DcmElement *element = at.item->getElement(at.next++);
    if (!element || element->ident() != EVR_SQ) continue;
    DcmSequenceOfItems *sequence = static_cast<DcmSequenceOfItems *>(element);
    const int depth = at.depth + 1;  // `at` is not used past the pushes
    if (depth > deepest) deepest = depth;
    for (unsigned long i = 0; i < sequence->card(); ++i) stack.push_back({sequence->getItem(i), 0, depth});
  }
  return deepest;
}

// Inflates the raw deflate stream whole with zlib, into memory: true when
// its last block ends it within limit bytes; used receives the stream's
// bytes that it took.
bool inflatesToItsEnd(const uint8_t *data, size_t size, size_t limit, size_t *used) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) abort();
  std::vector<unsigned char> out(limit + 1);
  z.next_in = const_cast<uint8_t *>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  *used = size - z.avail_in;
  const bool ended = rc == Z_STREAM_END && z.total_out <= limit;
  inflateEnd(&z);
  return ended;
}

void checkDeflatedStream(const uint8_t *data, size_t size) {
  std::string problem;
  const bool ends = dicomnest::deflatedStreamEnds(data, size, &problem);
  FUZZ_CHECK(ends == problem.empty());
  // Inputs of 4 KiB inflate to 4 MiB at the most, far below the look's bound.
  size_t used = 0;
  const bool zlibEnds = inflatesToItsEnd(data, size, size * 1032 + 64, &used);
  FUZZ_CHECK(ends == (zlibEnds && dicomnest::holdsNoElement(data + used, size - used)));
  if (ends) {
    size_t zeros = 0;
    while (used + zeros < size && data[used + zeros] == 0) ++zeros;
    FUZZ_CHECK(size - used < dicomnest::kValueElementMin || used + zeros == size);
  }
}

}  // namespace

// In a deflated data set the toolkit cannot leave a long value on the disk:
// it allocates the length a value claims (up to 4 GiB) before it finds the
// bytes missing. That is the toolkit's memory matter, not nesting: such an
// allocation fails here (the toolkit takes the failure) rather than ending
// the run.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The tools' dictionary; the toolkit's complaints about broken files are
  // many and not findings.
  setenv("DCMDICTPATH", EDGE_SOURCE_DIR "/data/dicom.dic", 1);
  OFLog::configure(OFLogger::OFF_LOG_LEVEL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return -1;
  if (size <= 4096) checkDeflatedStream(data, size);
  std::string problem;
  if (!dicomnest::check(data, size, &problem)) {
    FUZZ_CHECK(!problem.empty());
    return 0;
  }
  FUZZ_CHECK(problem.empty());
  DcmFileFormat file;
  file.loadFile(scratchFile().write(data, size), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect);
  FUZZ_CHECK(depthOf(file.getMetaInfo()) <= dicomnest::kDepthMax);
  FUZZ_CHECK(depthOf(file.getDataset()) <= dicomnest::kDepthMax);
  return 0;
}
