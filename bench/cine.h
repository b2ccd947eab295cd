// The benchmarks' ultrasound cine: 300 frames of 640 x 480 RGB, a
// speckled sector with a patient's name, a clock and a heart rate burned
// in, written as native.dcm (explicit VR little endian) through dump2dcm.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace cine {

// Each frame is 640 x 480 x 3 = 921,600 bytes, so the 300 frames come to 276,480,000 bytes of raw
// pixels.
constexpr int kWidth = 640, kHeight = 480, kFrames = 300;

// A 3 x 5 font, one row of three bits per line, top row first.
struct Glyph {
  char c;
  // Bit value 4 is the left column and 1 the right, so '1' = {2, 6, 2, 2, 7} is a centred stem
  // with a full-width foot.
  unsigned short rows[5];
};
// A character not in this table draws nothing but still takes up its space in drawText.
inline const Glyph kFont[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'A', {2, 5, 7, 5, 5}}, {'C', {7, 4, 4, 4, 7}},
    {'D', {6, 5, 5, 5, 6}}, {'E', {7, 4, 7, 4, 7}}, {'H', {5, 5, 7, 5, 5}}, {'I', {7, 2, 2, 2, 7}},
    {'J', {1, 1, 1, 5, 7}}, {'L', {4, 4, 4, 4, 7}}, {'M', {5, 7, 7, 5, 5}}, {'N', {5, 7, 7, 7, 5}},
    {'O', {7, 5, 5, 5, 7}}, {'P', {7, 5, 7, 4, 4}}, {'R', {6, 5, 6, 5, 5}}, {'S', {7, 4, 7, 1, 7}},
    {'T', {7, 2, 2, 2, 2}}, {'U', {5, 5, 5, 5, 7}}, {'^', {2, 5, 0, 0, 0}}, {':', {0, 2, 0, 2, 0}},
    {'/', {1, 1, 2, 4, 4}}, {'.', {0, 0, 0, 0, 2}},
};

// Each set bit becomes a scale x scale block in (255, 255, 160); any pixel outside the frame is
// skipped, so text may run off the edge.
inline void drawText(std::vector<uint8_t> &frame, int x, int y, const std::string &text, int scale) {
  for (char c : text) {
    for (const Glyph &g : kFont) {
      if (g.c != c) continue;
      // 4 >> col picks the bit for column col: 4, then 2, then 1.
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
    // Three columns plus one blank column per character, so at scale 3 each character takes 12
    // pixels.
    x += 4 * scale;
  }
}

// One frame: a speckled sector on black, the patient's name and the clock
// burned in at the top, the heart rate at the bottom.
inline void makeFrame(std::vector<uint8_t> &frame, int index, uint32_t &seed) {
  // The buffer is reused for every frame, so the last frame's sector must be cleared first.
  std::fill(frame.begin(), frame.end(), 0);
  const double apexX = kWidth / 2.0, apexY = 60.0;
  for (int y = 60; y < kHeight - 30; y++) {
    for (int x = 0; x < kWidth; x++) {
      const double dx = x - apexX, dy = y - apexY;
      // Only points inside a sector with its apex at (320, 60) are painted: below the apex, with
      // |dx| at most 0.75 dy, and within radius 380.
      if (dy <= 0 || std::abs(dx) > dy * 0.75 || dx * dx + dy * dy > 380.0 * 380.0) continue;
      // The seed carries over from frame to frame, so each frame gets new speckle, and the whole
      // cine depends only on the start seed.
      seed = seed * 1664525u + 1013904223u;
      // The top byte (0..255) is scaled by a factor of 5..11 over 12, giving grey levels of
      // 40..219; for example, byte 200 in frame 0 gives 200*5/12 = 83, and 83 + 40 = 123.
      const uint8_t v = static_cast<uint8_t>(40 + ((seed >> 24) * (index % 7 + 5)) / 12 % 180);
      uint8_t *p = &frame[(static_cast<size_t>(y) * kWidth + x) * 3];
      p[0] = p[1] = p[2] = v;
    }
  }
  char clock[32];
  // index/30 is the second and index%30 the frame within it, so frame 299 shows 12:34:09.29.
  snprintf(clock, sizeof clock, "12:34:%02d.%02d", index / 30, index % 30);
  drawText(frame, 8, 8, "DOE^JANE  ID 4711  1962/04/01", 3);
  drawText(frame, 8, 30, std::string("ST MARTIN HOSPITAL  ") + clock, 3);
  drawText(frame, 8, kHeight - 24, "HR 72  PLAN 3", 3);
}

// dir/native.dcm; false when it cannot be made.
inline bool makeCine(const std::string &dir) {
  {
    // The scope closes the raw stream, so its data is flushed before dump2dcm reads it.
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
  const std::string command = "dump2dcm -q +l 100000 '" + dir + "/cine.dump' '" + dir + "/native.dcm'";
  const bool ok = system(command.c_str()) == 0;
  // The raw file is removed whether or not dump2dcm succeeded; cine.dump stays in dir.
  unlink((dir + "/pixels.raw").c_str());
  return ok;
}

}  // namespace cine
