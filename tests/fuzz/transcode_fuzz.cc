// The transcoder's decision over an arbitrary attribute dump, in every mode:
// the frame count read from it is a count, a never-touched transfer syntax
// runs no tool (the skips before it, an already processed file and a
// structured report, come first), and whatever the dump holds, the tools'
// command lines keep the paths as single arguments in their places and
// name only the intermediate image of this run beside the input.
#include <cstring>
#include <string>

#include "core/dicom/attrprobe.h"
#include "core/base/keyvalues.h"
#include "core/base/memory.h"
#include "fuzz_util.h"
#include "transcodr/decision.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 << 16) return -1;
  // The first byte: the options; the rest: the dump.
  const uint8_t flags = data[0];
  std::string dump(reinterpret_cast<const char *>(data + 1), size - 1);
  Memory pool;
  KeyValues<char> map(64);
  const int trusted = parseAttrDump(&dump[0], &map, &pool, kTranscodeKeywords, EDGE_SOURCE_DIR "/data/dicom.dic");
  const ProbedFile file = probedFileOf(map, trusted != 0);

  TranscodeOptions o;
  o.skyvar = flags & 1;
  o.skyvar2 = flags & 2;
  o.processing = o.useFiles = flags & 4;
  o.useFiles = o.useFiles || (flags & 8);
  o.worker = (flags >> 4) & 7;
  o.processDir = "/p";
  o.dataDir = "/d";
  o.input = "/w/in.dcm";

  const int frames = frameCountOf(file.numberOfFrames);
  FUZZ_CHECK(frames >= 1);
  const Skip skip = skipOf(o, file);
  if (syntaxGroupOf(file.transferSyntax) == SyntaxGroup::kNeverTouched)
    FUZZ_CHECK(skip == Skip::kProcessed || skip == Skip::kStructuredReport || skip == Skip::kNeverTouched);
  if (!file.trusted) FUZZ_CHECK(skip == Skip::kNone || skip == Skip::kNeverTouched);
  FUZZ_CHECK(skip == Skip::kNone || *skipMessage(skip));

  const Decision d = decide(o, file, flags & 128);
  const ToolCommands c = toolCommands(o, d, frames, !file.consumerFormat.empty(), o.input, "/w/in.dcm.7.TMP", 7);
  FUZZ_CHECK(c.image == (frames > 1 ? "/w/TMP.7.mp4" : "/w/TMP.7.jpg"));
  FUZZ_CHECK(c.frameout.size() >= 3 && c.frameout[c.frameout.size() - 2] == o.input && c.frameout.back() == c.image);
  FUZZ_CHECK(c.img2dcm.size() >= 5 && c.img2dcm[c.img2dcm.size() - 4] == "-df" &&
             c.img2dcm.back() == "/w/in.dcm.7.TMP");
  FUZZ_CHECK(c.dcmodify.back() == "/w/in.dcm.7.TMP");
  for (const auto *argv : {&c.frameout, &c.img2dcm, &c.dcmodify})
    for (const std::string &arg : *argv) FUZZ_CHECK(!arg.empty() && arg.find('\n') == std::string::npos);
  return 0;
}
