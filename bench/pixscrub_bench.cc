// pixscrub on an ultrasound cine: 300 frames of 640 x 480 RGB with burned-in
// text, native and JPEG baseline, scrubbed with a crop rectangle. Prints the
// wall time, the peak memory and the ratio of pixscrub's time to dcmconv's
// on the same file. Run by hand: pixscrub_bench [runs] [process dir].
//
// Peak memory is read twice: pixscrub's own high-water mark (VmHWM, polled
// while it runs) and the largest of pixscrub and the dump2dcm it starts
// (the resource usage of the finished process).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchutil.h"
#include "cine.h"

namespace {

using cine::kFrames;
using cine::kHeight;
using cine::kWidth;
using cine::makeCine;
using namespace benchutil;

constexpr int kBatch = 128;
constexpr char kCrop[] = "5%|12%|95%|92%";


}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  const std::string processDir = argc > 2 ? argv[2] : EDGE_PROCESS_DIR;
  char tmpl[] = "/tmp/pixscrub_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  if (!makeCine(dir) || !sh("dcmcjpeg +eb '" + dir + "/native.dcm' '" + dir + "/jpeg.dcm'")) {
    fprintf(stderr, "cannot make the cine\n");
    return 1;
  }

  const double batchMb = static_cast<double>(kWidth) * kHeight * 3 * kBatch / 1048576.0;
  printf("cine: %d frames of %dx%d RGB, crop \"%s\", %d runs each (medians)\n\n", kFrames, kWidth, kHeight, kCrop,
         runs);
  printf("%-8s %9s %11s %11s %7s %13s %13s %9s\n", "input", "size MB", "pixscrub s", "dcmconv s", "ratio",
         "pixscrub MB", "+dump2dcm MB", "aim MB");
  for (const char *name : {"native", "jpeg"}) {
    const std::string input = dir + "/" + name + ".dcm";
    const std::string work = dir + "/work";
    std::vector<double> scrubTimes, convTimes;
    long ownPeak = 0, treePeak = 0;
    for (int i = 0; i < runs; i++) {
      sh("rm -rf '" + work + "' && mkdir '" + work + "' && cp '" + input + "' '" + work + "/in.dcm'");
      long own = 0, tree = 0;
      auto start = std::chrono::steady_clock::now();
      const int convStatus = run({"dcmconv", work + "/in.dcm", work + "/conv.dcm"}, own, tree);
      convTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      unlink((work + "/conv.dcm").c_str());

      start = std::chrono::steady_clock::now();
      const int status = run({processDir + "/pixscrub", "--process-dir", processDir, "--anonymize", "--clip-percent",
                              kCrop, work + "/in.dcm", work + "/out.dcm"},
                             own, tree);
      scrubTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (status != 0 || convStatus != 0) {
        fprintf(stderr, "%s: pixscrub exit %d, dcmconv exit %d\n", name, status, convStatus);
        return 1;
      }
      ownPeak = std::max(ownPeak, own);
      treePeak = std::max(treePeak, tree);
    }
    // For the compressed cine, dcmconv only copies: the toolkit's own
    // decode and re-encode of the same frames is printed beside it.
    std::vector<double> codecTimes;
    if (std::string(name) == "jpeg") {
      for (int i = 0; i < runs; i++) {
        long own = 0, tree = 0;
        const auto start = std::chrono::steady_clock::now();
        run({"dcmdjpeg", work + "/in.dcm", work + "/plain.dcm"}, own, tree);
        run({"dcmcjpeg", "+eb", work + "/plain.dcm", work + "/again.dcm"}, own, tree);
        codecTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        unlink((work + "/plain.dcm").c_str());
        unlink((work + "/again.dcm").c_str());
      }
    }
    const double sizeMb = fileSize(input) / 1048576.0;
    const double scrub = median(scrubTimes), conv = median(convTimes);
    printf("%-8s %9.1f %11.2f %11.2f %7.1f %13.0f %13.0f %9.0f\n", name, sizeMb, scrub, conv, scrub / conv,
           ownPeak / 1024.0, treePeak / 1024.0, sizeMb + 2 * batchMb);
    if (!codecTimes.empty())
      printf("%-8s %9s %11s %11.2f %7.1f   (dcmdjpeg + dcmcjpeg +eb in place of dcmconv)\n", "", "", "",
             median(codecTimes), scrub / median(codecTimes));
  }
  printf("\naim: ratio 3 or less; peak below the input's size plus two %d-frame batches (%.0f MB each)\n", kBatch,
         batchMb);
  sh("rm -rf '" + dir + "'");
  return 0;
}
