// The bounded look at how deeply a DICOM file's sequences nest, against the
// toolkit's own reader: bytes that the look lets through, the toolkit reads
// (as measurewire and reportwire load a file) into a tree no deeper than
// the look's limit, and without running out of stack. Refused bytes never
// reach the toolkit: sparing it those is what the look is for.
#include "dcmtk/config/osconfig.h"

#include <cstdlib>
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
