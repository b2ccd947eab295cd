// JPEG 2000 in the scrubber. First our OpenJPEG glue on its own, per frame,
// against OpenJPEG's own opj_compress and opj_decompress with the same
// coding options (reversible 5/3 wavelet, 6 resolutions, 64 x 64 code
// blocks, one layer, no component transform), read from their own timing
// lines so that their start-up is left out; both sides with one library
// thread. Then pixscrub on an ultrasound cine in JPEG 2000 against the
// same cine in lossless JPEG, in the same run, each with its peak memory;
// pixscrub codes JPEG 2000 with a thread for every processor it may use.
// Run by hand: j2k_bench [runs] [process dir].
//
// Given a third argument, a baseline process dir (an earlier build's
// programs), it instead runs pixscrub of the baseline (A) and of the
// process dir (B) in turn, A B A B, on the JPEG 2000 cine as gdcmconv
// writes it (no offset table) and with an offset table added; inputs are
// made and copied outside the timing. Prints medians with their ranges and
// the ratio B / A of each pair, in wall seconds and in the CPU seconds of
// the run's process tree (less moved by other load on the machine):
//   j2k_bench [pairs] [process dir] [baseline process dir].

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchutil.h"
#include "cine.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "jpeg2000/OPJSupport.h"

namespace {

using namespace benchutil;
using Bytes = std::vector<Uint8>;

struct Kind {
  const char *name;
  Uint16 columns, rows, samples, bytes;
  EP_Interpretation model;
  int frames;
};

uint32_t next(uint32_t &seed) { return seed = seed * 1664525u + 1013904223u; }

// Frames that code like the images they stand for: an ultrasound sector of
// speckle on black with burned-in text, a CT slice of 12-bit values in
// 16-bit words, a radiograph of smooth bone and soft tissue with noise.
Bytes makeFrame(const Kind &k, int index) {
  Bytes frame(static_cast<size_t>(k.columns) * k.rows * k.samples * k.bytes, 0);
  uint32_t seed = 977u * static_cast<uint32_t>(index + 1);
  for (int y = 0; y < k.rows; y++) {
    for (int x = 0; x < k.columns; x++) {
      const double dx = x - k.columns / 2.0, dy = y - k.rows / 2.0, r = std::sqrt(dx * dx + dy * dy);
      const size_t at = (static_cast<size_t>(y) * k.columns + x) * k.samples * k.bytes;
      if (k.samples == 3) {
        const double sy = y - 40.0;
        if (sy <= 0 || std::abs(dx) > sy * 0.75 || dx * dx + sy * sy > 520.0 * 520.0) continue;
        const Uint8 v = static_cast<Uint8>(30 + (next(seed) >> 24) * (index % 5 + 4) / 10 % 200);
        frame[at] = frame[at + 1] = frame[at + 2] = v;
      } else if (k.bytes == 2) {
        int v = r < k.rows * 0.45 ? 1000 + static_cast<int>(300 * std::sin(x / 23.0) * std::cos(y / 31.0)) : 0;
        if (r < k.rows * 0.45 && r > k.rows * 0.40) v = 2500;
        v += static_cast<int>(next(seed) >> 27);
        frame[at] = static_cast<Uint8>(v & 0xff);
        frame[at + 1] = static_cast<Uint8>(v >> 8);
      } else {
        const double bone = std::exp(-std::pow((x - k.columns * 0.5) / 90.0, 2.0));
        frame[at] = static_cast<Uint8>(std::min(255.0, 60 + 120 * bone + 40.0 * y / k.rows + (next(seed) >> 28)));
      }
    }
  }
  return frame;
}

void writeNetpbm(const std::string &path, const Kind &k, const Bytes &frame) {
  std::ofstream out(path, std::ios::binary);
  out << (k.samples == 3 ? "P6" : "P5") << "\n" << k.columns << " " << k.rows << "\n" << (k.bytes == 2 ? 65535 : 255) << "\n";
  if (k.bytes == 1) {
    out.write(reinterpret_cast<const char *>(frame.data()), static_cast<std::streamsize>(frame.size()));
    return;
  }
  Bytes big(frame.size());  // netpbm words are big endian
  for (size_t i = 0; i + 1 < frame.size(); i += 2) big[i] = frame[i + 1], big[i + 1] = frame[i];
  out.write(reinterpret_cast<const char *>(big.data()), static_cast<std::streamsize>(big.size()));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The milliseconds of the tool's timing line ("encode time: N ms"), the
// mean over the files of its directory; negative when it failed.
double toolMilliseconds(const std::string &command, const char *label) {
  FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return -1;
  char line[512];
  double ms = -1;
  while (fgets(line, sizeof line, pipe)) {
    const char *at = strstr(line, label);
    if (at) ms = atof(at + strlen(label));
  }
  return pclose(pipe) == 0 ? ms : -1;
}

// The mean size of the codestreams in dir.
long long meanFileSize(const std::string &dir) {
  long long total = 0, count = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    total += static_cast<long long>(e.file_size());
    count++;
  }
  return count ? total / count : 0;
}

void codecPerFrame(const std::string &dir, int runs) {
  const Kind kinds[] = {
      {"800x600 RGB cine", 800, 600, 3, 1, EPI_RGB, 10},
      {"512x512 grey 16-bit", 512, 512, 1, 2, EPI_Monochrome2, 10},
      {"1024x768 grey 8-bit", 1024, 768, 1, 1, EPI_Monochrome2, 10},
  };
  printf("per frame, median of %d runs over each image's frames; one library thread on both sides\n\n", runs);
  printf("%-20s %9s %9s %7s %9s %9s %7s %10s %10s\n", "image", "enc ms", "opj ms", "ratio", "dec ms", "opj ms",
         "ratio", "bytes", "opj bytes");
  for (const Kind &k : kinds) {
    const std::string in = dir + "/in", coded = dir + "/coded";
    sh("rm -rf '" + in + "' '" + coded + "' && mkdir '" + in + "' '" + coded + "'");
    std::vector<Bytes> frames, streams;
    for (int i = 0; i < k.frames; i++) {
      frames.push_back(makeFrame(k, i));
      char name[32];
      snprintf(name, sizeof name, "/f%02d.%s", i, k.samples == 3 ? "ppm" : "pgm");
      writeNetpbm(in + name, k, frames.back());
    }

    std::vector<double> encode, decode, opjEncode, opjDecode;
    size_t ourBytes = 0;
    for (int r = 0; r < runs; r++) {
      streams.clear();
      ourBytes = 0;
      const auto start = std::chrono::steady_clock::now();
      for (const Bytes &f : frames) {
        size_t length = 0;
        Uint8 *cs = OPJSupport::compress(f.data(), 8 * k.bytes, k.columns, k.rows, k.samples, k.model, OFFalse, length);
        if (!cs) {
          fprintf(stderr, "%s: our encoder failed\n", k.name);
          exit(1);
        }
        streams.push_back(Bytes(cs, cs + length));
        ourBytes += length;
        delete[] cs;
      }
      encode.push_back(1000 * secondsSince(start) / k.frames);

      const J2KFrameGeometry g = {k.rows, k.columns, k.samples, k.bytes};
      Bytes out(frames[0].size());
      const auto decodeStart = std::chrono::steady_clock::now();
      for (size_t i = 0; i < streams.size(); i++) {
        if (!OPJSupport::decompress(out.data(), out.size(), g, streams[i].data(), streams[i].size(), NULL, NULL) ||
            out != frames[i]) {
          fprintf(stderr, "%s: our decoder failed\n", k.name);
          exit(1);
        }
      }
      decode.push_back(1000 * secondsSince(decodeStart) / k.frames);

      // opj_compress writes beside its inputs; the codestreams then move
      // to a directory of their own for opj_decompress.
      sh("rm -f '" + in + "'/*.j2k '" + coded + "'/*");
      opjEncode.push_back(toolMilliseconds("opj_compress -ImgDir '" + in + "' -OutFor J2K -mct 0 -threads 1",
                                           "encode time:"));
      sh("mv '" + in + "'/*.J2K '" + coded + "'/ 2>/dev/null");
      opjDecode.push_back(toolMilliseconds("opj_decompress -ImgDir '" + coded + "' -OutFor PGM -threads 1",
                                           "decode time:"));
    }
    sh("rm -f '" + coded + "'/*.pgm '" + coded + "'/*.ppm");
    const long long opjBytes = meanFileSize(coded);
    const double e = median(encode), d = median(decode), oe = median(opjEncode), od = median(opjDecode);
    printf("%-20s %9.1f %9.0f %7.2f %9.1f %9.0f %7.2f %10zu %10lld\n", k.name, e, oe, e / oe, d, od, d / od,
           ourBytes / k.frames, opjBytes);
  }
  printf("\n(opj figures are whole milliseconds, the tools' own mean over the frames)\n\n");
}

void scrubCine(const std::string &dir, int runs, const std::string &processDir) {
  if (!cine::makeCine(dir) || !sh("gdcmconv --j2k '" + dir + "/native.dcm' '" + dir + "/j2k.dcm'") ||
      !sh("dcmcjpeg +e1 '" + dir + "/native.dcm' '" + dir + "/jpeg.dcm'")) {
    fprintf(stderr, "cannot make the cine\n");
    exit(1);
  }
  printf("pixscrub --anonymize --clip-percent on %d frames of %dx%d RGB, median of %d runs\n\n", cine::kFrames,
         cine::kWidth, cine::kHeight, runs);
  printf("%-22s %9s %11s %13s\n", "input", "size MB", "pixscrub s", "pixscrub MB");
  double seconds[2] = {0, 0};
  const char *names[2] = {"j2k", "jpeg"};
  for (int n = 0; n < 2; n++) {
    const std::string input = dir + "/" + names[n] + ".dcm", work = dir + "/work";
    std::vector<double> times;
    long peak = 0;
    for (int i = 0; i < runs; i++) {
      sh("rm -rf '" + work + "' && mkdir '" + work + "' && cp '" + input + "' '" + work + "/in.dcm'");
      long own = 0, tree = 0;
      const auto start = std::chrono::steady_clock::now();
      const int status = run({processDir + "/pixscrub", "--process-dir", processDir, "--anonymize", "--clip-percent",
                              "5%|12%|95%|92%", work + "/in.dcm", work + "/out.dcm"},
                             own, tree);
      times.push_back(secondsSince(start));
      if (status != 0) {
        fprintf(stderr, "%s: pixscrub exit %d\n", names[n], status);
        exit(1);
      }
      peak = std::max(peak, own);
    }
    seconds[n] = median(times);
    printf("%-22s %9.1f %11.2f %13.0f\n", n == 0 ? "JPEG 2000 lossless" : "JPEG lossless (SV1)",
           fileSize(input) / 1048576.0, seconds[n], peak / 1024.0);
  }
  printf("\nJPEG 2000 / JPEG lossless: %.2f\n", seconds[0] / seconds[1]);
}

// out: in with an offset table that names every fragment as a frame's
// start (gdcmconv writes one fragment per frame and an empty table).
bool withOffsetTable(const std::string &in, const std::string &out) {
  DcmFileFormat file;
  if (file.loadFile(in.c_str()).bad()) return false;
  DcmDataset *ds = file.getDataset();
  DcmElement *element = NULL;
  DcmPixelSequence *seq = NULL;
  const E_TransferSyntax xfer = ds->getOriginalXfer();
  if (ds->findAndGetElement(DCM_PixelData, element).bad() ||
      static_cast<DcmPixelData *>(element)->getEncapsulatedRepresentation(xfer, NULL, seq).bad() || !seq)
    return false;
  Bytes table;
  Uint32 position = 0;
  DcmPixelItem *item = NULL;
  for (unsigned long i = 1; i < seq->card(); i++) {
    for (int b = 0; b < 4; b++) table.push_back(static_cast<Uint8>(position >> (8 * b)));
    if (seq->getItem(item, i).bad()) return false;
    position += 8 + item->getLength();
  }
  if (seq->getItem(item, 0).bad() || item->putUint8Array(table.data(), static_cast<unsigned long>(table.size())).bad())
    return false;
  return file.saveFile(out.c_str(), xfer).good();
}

double cpuSeconds(const struct rusage &u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// pixscrub of baseline (A) and of processDir (B) in turn on the JPEG 2000
// cine without and with an offset table.
void pairedScrub(const std::string &dir, int pairs, const std::string &baseline, const std::string &processDir) {
  if (!cine::makeCine(dir) || !sh("gdcmconv --j2k '" + dir + "/native.dcm' '" + dir + "/j2k.dcm'") ||
      !withOffsetTable(dir + "/j2k.dcm", dir + "/table.dcm")) {
    fprintf(stderr, "cannot make the cine\n");
    exit(1);
  }
  sh("rm -f '" + dir + "/native.dcm'");
  printf("pixscrub --anonymize --clip-percent on %d frames of %dx%d RGB in JPEG 2000 lossless, %d pairs A B\n",
         cine::kFrames, cine::kWidth, cine::kHeight, pairs);
  printf("A: %s\nB: %s\n(seconds: median (min-max))\n\n", baseline.c_str(), processDir.c_str());
  printf("%-16s %-5s %-24s %-24s %-24s\n", "input", "", "A s", "B s", "B / A per pair");
  const struct {
    const char *name, *file;
  } inputs[] = {{"no offset table", "j2k.dcm"}, {"offset table", "table.dcm"}};
  for (const auto &input : inputs) {
    std::vector<double> seconds[2], cpu[2], ratios, cpuRatios;
    for (int i = 0; i < pairs; i++) {
      for (int side = 0; side < 2; side++) {
        const std::string work = dir + "/work", programs = side == 0 ? baseline : processDir;
        sh("rm -rf '" + work + "' && mkdir '" + work + "' && cp '" + dir + "/" + input.file + "' '" + work +
           "/in.dcm'");
        sync();
        long own = 0, tree = 0;
        struct rusage before, after;
        getrusage(RUSAGE_CHILDREN, &before);
        const auto start = std::chrono::steady_clock::now();
        const int status = run({programs + "/pixscrub", "--process-dir", programs, "--anonymize", "--clip-percent",
                                "5%|12%|95%|92%", work + "/in.dcm", work + "/out.dcm"},
                               own, tree);
        seconds[side].push_back(secondsSince(start));
        getrusage(RUSAGE_CHILDREN, &after);
        cpu[side].push_back(cpuSeconds(after) - cpuSeconds(before));
        if (status != 0) {
          fprintf(stderr, "%s, %s: pixscrub exit %d\n", input.name, side == 0 ? "A" : "B", status);
          exit(1);
        }
      }
      ratios.push_back(seconds[1].back() / seconds[0].back());
      cpuRatios.push_back(cpu[1].back() / cpu[0].back());
    }
    printf("%-16s %-5s %-24s %-24s %-24s\n", input.name, "wall", medianRange(seconds[0]).c_str(),
           medianRange(seconds[1]).c_str(), medianRange(ratios).c_str());
    printf("%-16s %-5s %-24s %-24s %-24s\n", "", "CPU", medianRange(cpu[0]).c_str(), medianRange(cpu[1]).c_str(),
           medianRange(cpuRatios).c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  const std::string processDir = argc > 2 ? argv[2] : EDGE_PROCESS_DIR;
  // Our glue codes with one OpenJPEG thread here, as the tools are told
  // to; pixscrub below uses every processor it may run on.
  setenv("OPJ_NUM_THREADS", "1", 1);
  setenv("EDGE_J2K_THREADS", "1", 1);
  char tmpl[] = "/tmp/j2k_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  if (argc > 3) {
    pairedScrub(dir, runs, argv[3], processDir);
  } else {
    codecPerFrame(dir, runs);
    unsetenv("EDGE_J2K_THREADS");
    scrubCine(dir, runs, processDir);
  }
  sh("rm -rf '" + dir + "'");
  return 0;
}
