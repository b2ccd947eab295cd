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

namespace {

constexpr int kWidth = 640, kHeight = 480, kFrames = 300, kBatch = 128;
constexpr char kCrop[] = "5%|12%|95%|92%";

// A 3 x 5 font, one row of three bits per line, top row first.
struct Glyph {
  char c;
  unsigned short rows[5];
};
const Glyph kFont[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'A', {2, 5, 7, 5, 5}}, {'C', {7, 4, 4, 4, 7}},
    {'D', {6, 5, 5, 5, 6}}, {'E', {7, 4, 7, 4, 7}}, {'H', {5, 5, 7, 5, 5}}, {'I', {7, 2, 2, 2, 7}},
    {'J', {1, 1, 1, 5, 7}}, {'L', {4, 4, 4, 4, 7}}, {'M', {5, 7, 7, 5, 5}}, {'N', {5, 7, 7, 7, 5}},
    {'O', {7, 5, 5, 5, 7}}, {'P', {7, 5, 7, 4, 4}}, {'R', {6, 5, 6, 5, 5}}, {'S', {7, 4, 7, 1, 7}},
    {'T', {7, 2, 2, 2, 2}}, {'U', {5, 5, 5, 5, 7}}, {'^', {2, 5, 0, 0, 0}}, {':', {0, 2, 0, 2, 0}},
    {'/', {1, 1, 2, 4, 4}}, {'.', {0, 0, 0, 0, 2}},
};

void drawText(std::vector<uint8_t> &frame, int x, int y, const std::string &text, int scale) {
  for (char c : text) {
    for (const Glyph &g : kFont) {
      if (g.c != c) continue;
      for (int row = 0; row < 5; row++)
        for (int col = 0; col < 3; col++)
          if (g.rows[row] & (4 >> col))
            for (int dy = 0; dy < scale; dy++)
              for (int dx = 0; dx < scale; dx++) {
                const int px = x + col * scale + dx, py = y + row * scale + dy;
                if (px < 0 || px >= kWidth || py < 0 || py >= kHeight) continue;
                uint8_t *p = &frame[(static_cast<size_t>(py) * kWidth + px) * 3];
                p[0] = 255, p[1] = 255, p[2] = 160;
              }
    }
    x += 4 * scale;
  }
}

// One frame: a speckled sector on black, the patient's name and the clock
// burned in at the top, the heart rate at the bottom.
void makeFrame(std::vector<uint8_t> &frame, int index, uint32_t &seed) {
  std::fill(frame.begin(), frame.end(), 0);
  const double apexX = kWidth / 2.0, apexY = 60.0;
  for (int y = 60; y < kHeight - 30; y++) {
    for (int x = 0; x < kWidth; x++) {
      const double dx = x - apexX, dy = y - apexY;
      if (dy <= 0 || std::abs(dx) > dy * 0.75 || dx * dx + dy * dy > 380.0 * 380.0) continue;
      seed = seed * 1664525u + 1013904223u;
      const uint8_t v = static_cast<uint8_t>(40 + ((seed >> 24) * (index % 7 + 5)) / 12 % 180);
      uint8_t *p = &frame[(static_cast<size_t>(y) * kWidth + x) * 3];
      p[0] = p[1] = p[2] = v;
    }
  }
  char clock[32];
  snprintf(clock, sizeof clock, "12:34:%02d.%02d", index / 30, index % 30);
  drawText(frame, 8, 8, "DOE^JANE  ID 4711  1962/04/01", 3);
  drawText(frame, 8, 30, std::string("ST MARTIN HOSPITAL  ") + clock, 3);
  drawText(frame, 8, kHeight - 24, "HR 72  PLAN 3", 3);
}

int run(const std::vector<std::string> &argv, long &ownPeakKb, long &treePeakKb) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(NULL);
    execvp(args[0], args.data());
    _exit(127);
  }
  ownPeakKb = 0;
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  int wstatus = 0;
  struct rusage usage;
  for (;;) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 6, "VmHWM:") == 0) ownPeakKb = std::max(ownPeakKb, strtol(line.c_str() + 6, NULL, 10));
    const pid_t done = wait4(pid, &wstatus, WNOHANG, &usage);
    if (done == pid) break;
    usleep(2000);
  }
  treePeakKb = usage.ru_maxrss;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long long fileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool sh(const std::string &command) { return system(command.c_str()) == 0; }

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  const std::string processDir = argc > 2 ? argv[2] : EDGE_PROCESS_DIR;
  char tmpl[] = "/tmp/pixscrub_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  // The cine, written through dump2dcm from a raw pixel file.
  {
    std::ofstream raw(dir + "/pixels.raw", std::ios::binary);
    std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 3);
    uint32_t seed = 12345;
    for (int i = 0; i < kFrames; i++) {
      makeFrame(frame, i, seed);
      raw.write(reinterpret_cast<const char *>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
  }
  std::ofstream(dir + "/cine.dump")
      << "(0002,0010) UI =LittleEndianExplicit\n"
         "(0008,0016) UI =UltrasoundMultiframeImageStorage\n"
         "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.300]\n(0008,0060) CS [US]\n"
         "(0010,0010) PN [Doe^Jane]\n(0010,0020) LO [4711]\n(0010,0030) DA [19620401]\n"
         "(0028,0002) US 3\n(0028,0004) CS [RGB]\n(0028,0006) US 0\n(0028,0008) IS [300]\n"
         "(0028,0010) US 480\n(0028,0011) US 640\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n"
         "(0028,0103) US 0\n(7fe0,0010) OB ="
      << dir << "/pixels.raw\n";
  if (!sh("dump2dcm -q +l 100000 '" + dir + "/cine.dump' '" + dir + "/native.dcm'") ||
      !sh("dcmcjpeg +eb '" + dir + "/native.dcm' '" + dir + "/jpeg.dcm'")) {
    fprintf(stderr, "cannot make the cine\n");
    return 1;
  }
  unlink((dir + "/pixels.raw").c_str());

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
