// pixscrub against the toolkit's own programs, in pairs (A B A B ...) in
// this one process tree, each pair's ratio taken on its own:
//   native: an ultrasound cine of 300 frames of 640 x 480 RGB with burned-in
//           text, scrubbed with a crop rectangle, against dcmconv of the same
//           file; beside it the fixed floor of the rebuild (the frames copied
//           to a raw file, then dump2dcm of a dump naming it);
//   jpeg:   the same cine in JPEG baseline, against dcmdjpeg then dcmcjpeg;
//   small:  one 256 x 256 file per process, against gdcmanon --dumb.
// Every input is made and copied before the timed runs; written outputs
// are removed and the page cache synced between runs, outside the timing.
// Prints medians with their ranges (min-max) and the peak memory.
// Run by hand: pixscrub_bench [pairs] [small files] [process dir]; with
// PIXSCRUB_BENCH_SMALL_ONLY=1 in the environment only the small files run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "benchutil.h"
#include "cine.h"

namespace {

using namespace benchutil;

constexpr int kBatch = 128;
constexpr char kCrop[] = "5%|12%|95%|92%";
constexpr int kSmallSide = 256;

struct Timed {
  std::vector<double> seconds;
  long ownPeakKb = 0, treePeakKb = 0;
  bool failed = false;
};

// Runs the commands one after the other as one timed run.
void timeRun(const std::vector<std::vector<std::string>> &commands, Timed &t) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto &argv : commands) {
    long own = 0, tree = 0;
    if (run(argv, own, tree) != 0) t.failed = true;
    t.ownPeakKb = std::max(t.ownPeakKb, own);
    t.treePeakKb = std::max(t.treePeakKb, std::max(own, tree));
  }
  t.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// pairs runs of a and b in turn; between runs (untimed) tidy removes what
// they wrote and the page cache is synced.
void pairRuns(int pairs, const std::vector<std::vector<std::string>> &a,
              const std::vector<std::vector<std::string>> &b, const std::function<void()> &tidy, Timed &ta,
              Timed &tb, std::vector<double> &ratios) {
  for (int i = 0; i < pairs; i++) {
    tidy();
    sync();
    timeRun(a, ta);
    tidy();
    sync();
    timeRun(b, tb);
    ratios.push_back(ta.seconds.back() / tb.seconds.back());
  }
  tidy();
}

std::vector<std::string> scrubCommand(const std::string &processDir, const std::string &in, const std::string &out,
                                      const std::string &dict) {
  std::vector<std::string> argv = {processDir + "/pixscrub", "--process-dir", processDir};
  if (!dict.empty()) argv.insert(argv.end(), {"--dict-path", dict});
  argv.insert(argv.end(), {"--anonymize", "--clip-percent", kCrop, in, out});
  return argv;
}

// dir/small<i>.dcm, i = 0 .. count-1: one 256 x 256 MONOCHROME2 frame each.
bool makeSmallFiles(const std::string &dir, int count) {
  std::vector<char> pixels(static_cast<size_t>(kSmallSide) * kSmallSide);
  uint32_t seed = 4711;
  for (char &p : pixels) seed = seed * 1664525u + 1013904223u, p = static_cast<char>(seed >> 24);
  std::ofstream(dir + "/small.raw", std::ios::binary).write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  for (int i = 0; i < count; i++) {
    std::ofstream(dir + "/small.dump")
        << "(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI =UltrasoundImageStorage\n"
           "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.400." << i << "]\n(0008,0020) DA [20200101]\n"
           "(0008,0060) CS [US]\n(0010,0010) PN [Doe^Jane]\n(0010,0020) LO [4711000]\n(0010,0030) DA [19620401]\n"
           "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US " << kSmallSide << "\n(0028,0011) US "
        << kSmallSide << "\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
           "(7fe0,0010) OB =" << dir << "/small.raw\n";
    if (!sh("dump2dcm -q '" + dir + "/small.dump' '" + dir + "/small" + std::to_string(i) + ".dcm'")) return false;
  }
  return true;
}

void printRow(const char *name, const char *what, const Timed &t) {
  printf("  %-7s %-34s %-24s %8.0f %8.0f\n", name, what, medianRange(t.seconds).c_str(), t.ownPeakKb / 1024.0,
         t.treePeakKb / 1024.0);
}

}  // namespace

int main(int argc, char **argv) {
  const int pairs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  const int smallFiles = argc > 2 ? std::max(1, atoi(argv[2])) : 200;
  const std::string processDir = argc > 3 ? argv[3] : EDGE_PROCESS_DIR;
  const std::string dict = std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic";
  char tmpl[] = "/tmp/pixscrub_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string work = dir + "/work";
  const char *smallOnlyEnv = getenv("PIXSCRUB_BENCH_SMALL_ONLY");
  const bool smallOnly = smallOnlyEnv && *smallOnlyEnv && strcmp(smallOnlyEnv, "0") != 0;

  // Inputs, all made before any timing.
  if (!sh("mkdir '" + work + "'") || !makeSmallFiles(work, smallFiles) ||
      (!smallOnly && (!cine::makeCine(dir) || !sh("dcmcjpeg +eb '" + dir + "/native.dcm' '" + dir + "/jpeg.dcm'")))) {
    fprintf(stderr, "cannot make the inputs\n");
    return 1;
  }
  // The floor's dump: the cine's own dump, naming a raw copy of its frames.
  if (!smallOnly) {
    std::ifstream dumpIn(dir + "/cine.dump");
    std::string dumpText((std::istreambuf_iterator<char>(dumpIn)), std::istreambuf_iterator<char>());
    dumpText = dumpText.substr(0, dumpText.find("(7fe0,0010)")) + "(7fe0,0010) OB =" + work + "/frames.raw\n";
    std::ofstream(work + "/floor.dump") << dumpText;
    sh("cp '" + dir + "/native.dcm' '" + work + "/native.dcm' && cp '" + dir + "/jpeg.dcm' '" + work + "/jpeg.dcm'");
  }

  const double batchMb = static_cast<double>(cine::kWidth) * cine::kHeight * 3 * kBatch / 1048576.0;
  printf("pixscrub against the toolkit, %d pairs A B A B (seconds: median (min-max); ratio per pair)\n", pairs);
  printf("  %-7s %-34s %-24s %8s %8s\n", "input", "command", "seconds", "own MB", "tree MB");

  bool failed = false;
  auto tidy = [&]() { sh("rm -f '" + work + "'/out.dcm '" + work + "'/b.dcm '" + work + "'/plain.dcm '" + work +
                         "'/frames.raw"); };

  // Native cine against dcmconv, and the rebuild's floor against dcmconv.
  if (!smallOnly) {
    const std::string in = work + "/native.dcm", out = work + "/out.dcm";
    Timed scrub, conv, floorRun, conv2;
    std::vector<double> ratios, floorRatios;
    pairRuns(pairs, {scrubCommand(processDir, in, out, "")}, {{"dcmconv", in, work + "/b.dcm"}}, tidy, scrub, conv,
             ratios);
    pairRuns(pairs, {{"cp", in, work + "/frames.raw"}, {"dump2dcm", "-q", "+l", "100000", work + "/floor.dump", out}},
             {{"dcmconv", in, work + "/b.dcm"}}, tidy, floorRun, conv2, floorRatios);
    const double sizeMb = fileSize(in) / 1048576.0;
    printf("native cine, %.0f MB\n", sizeMb);
    printRow("A", "pixscrub --anonymize --clip-percent", scrub);
    printRow("B", "dcmconv", conv);
    printf("  ratio A/B %s   aim 2.0 or less; peak aim %.0f MB (input + two %d-frame batches)\n",
           medianRange(ratios, "%.2f").c_str(), sizeMb + 2 * batchMb, kBatch);
    printRow("floor", "cp frames + dump2dcm (fixed rebuild)", floorRun);
    printf("  floor/B %s\n", medianRange(floorRatios, "%.2f").c_str());
    failed = failed || scrub.failed || conv.failed || floorRun.failed;
  }

  // JPEG baseline cine against the toolkit's decode and re-encode.
  if (!smallOnly) {
    const std::string in = work + "/jpeg.dcm";
    Timed scrub, codec;
    std::vector<double> ratios;
    pairRuns(pairs, {scrubCommand(processDir, in, work + "/out.dcm", "")},
             {{"dcmdjpeg", in, work + "/plain.dcm"}, {"dcmcjpeg", "+eb", work + "/plain.dcm", work + "/b.dcm"}}, tidy,
             scrub, codec, ratios);
    printf("jpeg baseline cine, %.0f MB\n", fileSize(in) / 1048576.0);
    printRow("A", "pixscrub --anonymize --clip-percent", scrub);
    printRow("B", "dcmdjpeg, then dcmcjpeg +eb", codec);
    printf("  ratio A/B %s   aim 1.0 or less; peak aim 250 MB\n", medianRange(ratios, "%.2f").c_str());
    failed = failed || scrub.failed || codec.failed;
  }

  // Small files, one process each, against gdcmanon --dumb.
  {
    Timed scrub, anon;
    std::vector<double> ratios;
    for (int i = 0; i < smallFiles; i++) {
      const std::string in = work + "/small" + std::to_string(i) + ".dcm";
      pairRuns(1, {scrubCommand(processDir, in, work + "/out.dcm", dict)},
               {{"gdcmanon", "--dumb", "--replace", "0010,0010=ANONYMOUS", "--replace", "0010,0020=000000", "--remove",
                 "0010,0030", in, work + "/b.dcm"}},
               [&]() { unlink((work + "/out.dcm").c_str()); unlink((work + "/b.dcm").c_str()); }, scrub, anon,
               ratios);
    }
    printf("small files, %d of %dx%d, one process each\n", smallFiles, kSmallSide, kSmallSide);
    printRow("A", "pixscrub --dict-path (edgehub's)", scrub);
    printRow("B", "gdcmanon --dumb", anon);
    double total = 0;
    for (double s : scrub.seconds) total += s;
    printf("  ratio A/B %s   aim 1.5 or less; pixscrub %.1f files/s\n", medianRange(ratios, "%.2f").c_str(),
           smallFiles / total);
    failed = failed || scrub.failed || anon.failed;
  }

  if (failed) fprintf(stderr, "a command failed: the figures above do not count\n");
  sh("rm -rf '" + dir + "'");
  return failed ? 1 : 0;
}
