// transcodr on an ultrasound cine (300 frames of 640 x 480 RGB, native)
// in the optimising mode, in place, against the toolkit's own re-encode of
// the same file to JPEG baseline (dcmcjpeg +eb). The two run in turn, one
// pair after the other, and the ratio is taken pair by pair, so that a
// machine that speeds up or slows down during the runs moves both. Prints
// the median times, the median ratio, the peak memory and the sizes. Run by
// hand: transcode_bench [pairs] [process dir].

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "benchutil.h"
#include "cine.h"

using namespace benchutil;

int main(int argc, char **argv) {
  const int pairs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  const std::string processDir = argc > 2 ? argv[2] : EDGE_PROCESS_DIR;
  char tmpl[] = "/tmp/transcode_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, data = dir + "/data", work = dir + "/work";
  if (!cine::makeCine(dir) || !sh("mkdir '" + data + "' && cp '" EDGE_SOURCE_DIR "/data/dicom.dic' '" + data + "/'")) {
    fprintf(stderr, "cannot make the cine\n");
    return 1;
  }
  const std::string input = dir + "/native.dcm";

  std::vector<double> transcodeTimes, toolkitTimes, ratios;
  long transcodePeak = 0, toolkitPeak = 0;
  long long transcodeSize = 0, toolkitSize = 0;
  for (int i = 0; i < pairs; i++) {
    sh("rm -rf '" + work + "' && mkdir '" + work + "' && cp '" + input + "' '" + work + "/in.dcm'");
    long own = 0, tree = 0;
    auto start = std::chrono::steady_clock::now();
    const int status = run({processDir + "/transcodr", "--skyvar", "--data-dir", data, "--process-dir", processDir,
                            work + "/in.dcm"},
                           own, tree);
    const double transcode = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    transcodePeak = std::max(transcodePeak, tree);
    transcodeSize = fileSize(work + "/in.dcm");

    start = std::chrono::steady_clock::now();
    const int toolkitStatus = run({"dcmcjpeg", "+eb", input, work + "/toolkit.dcm"}, own, tree);
    const double toolkit = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    toolkitPeak = std::max(toolkitPeak, tree);
    toolkitSize = fileSize(work + "/toolkit.dcm");
    if (status != 0 || toolkitStatus != 0) {
      fprintf(stderr, "transcodr exit %d, dcmcjpeg exit %d\n", status, toolkitStatus);
      return 1;
    }
    transcodeTimes.push_back(transcode);
    toolkitTimes.push_back(toolkit);
    ratios.push_back(transcode / toolkit);
  }

  printf("cine: %d frames of %dx%d RGB, native (%.1f MB); %d pairs (medians)\n\n", cine::kFrames, cine::kWidth,
         cine::kHeight, fileSize(input) / 1048576.0, pairs);
  printf("%-22s %9s %9s %9s\n", "", "wall s", "peak MB", "out MB");
  printf("%-22s %9.2f %9.0f %9.1f\n", "transcodr --skyvar", median(transcodeTimes), transcodePeak / 1024.0,
         transcodeSize / 1048576.0);
  printf("%-22s %9.2f %9.0f %9.1f\n", "dcmcjpeg +eb", median(toolkitTimes), toolkitPeak / 1024.0,
         toolkitSize / 1048576.0);
  printf("\nratio transcodr / dcmcjpeg: %.2f (median of the pairs' ratios)\n", median(ratios));
  sh("rm -rf '" + dir + "'");
  return 0;
}
