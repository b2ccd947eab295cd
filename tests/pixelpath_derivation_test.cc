// The derivation attributes of the output, end to end: the description
// of the pixel operation (with the old one in brackets, cut at 1024
// characters), Image Type DERIVED, the frame count of the whole image and
// the new SOP Instance UID with its reference to the source.

#include <string>
#include <vector>

#include "pixelpath_testutil.h"

namespace {

using pxtest::Image;

// Builds a small generated image, runs pixscrub on it with the given options and checks the
// derivation attributes in the written file: Derivation Description, Image Type, Number of Frames,
// SOP Instance UID and Source Image Sequence. The scrub helper writes the input with optional dump
// lines, runs the program, expects exit status 0, loads the output into output_ and returns its
// dataset. Every call reuses the same two files and the same output_, so a test reads each result
// before it scrubs again.
class Derivation : public ::testing::Test {
 protected:
  // Scrubs a small image that carries extra, then loads the output.
  DcmDataset *scrub(int frames, const std::string &extra, const std::vector<std::string> &options) {
    Image img;
    img.width = 16;
    img.height = 12;
    img.frames = frames;
    img.resize();
    // Samples run from 1 to 200; for example, frame 0, row 11, column 15 gives 1 + 26 = 27.
    img.fill([](int f, int r, int c, int) { return 1 + (f + r + c) % 200; });
    const std::string in = dir_ / "in.dcm", out = dir_ / "out.dcm";
    EXPECT_TRUE(pxtest::writeImage(in, img, extra));
    const pxtest::Run run = pxtest::pixscrub(options, in, out);
    // On failure, the program's output is printed next to the status.
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(output_.loadFile(out.c_str()).good());
    return output_.getDataset();
  }

  TempDir dir_;
  DcmFileFormat output_;
};

TEST_F(Derivation, DescriptionNamesTheOperationAndKeepsTheOldOne) {
  const std::string old1100(1100, 'x');
  const std::string rubbed = "Pixels rubbed out in image region(s)";
  struct Case {
    std::string extra;
    std::vector<std::string> options;
    std::string expected;
  };
  // In the long case, the 36-character operation text, the two characters " [" and the 1100 x's
  // make 1138 characters. The first 1020 are kept and "...]" is added, which gives exactly 1024.
  const std::vector<Case> cases = {
      {"", {"--clip-percent", "1|1|15|11"}, rubbed},
      {"(0008,2111) ST [Cropped by hand]\n", {"--clip-percent", "1|1|15|11"}, rubbed + " [Cropped by hand]"},
      {"(0008,2111) ST []\n", {"--clip-percent", "1|1|15|11"}, rubbed + " []"},
      // Cut to 1024 characters, the last four "...]".
      {"(0008,2111) ST [" + old1100 + "]\n",
       {"--clip-percent", "1|1|15|11"},
       (rubbed + " [" + old1100).substr(0, 1020) + "...]"},
      {"", {"--clip-region", "1", "1", "8", "8"}, "Clipped rectangular image region"},
      {"", {"--anonymize", "--clip-region", "1", "1", "8", "8"}, "Clipped rectangular image region for anonymization"},
      {"", {"--anonymize", "--clip-percent", "1|1|15|11"}, "Pixels rubbed out for anonymization"},
      {"", {"--scale-x-size", "8"}, "Scaled image"},
  };
  for (const Case &c : cases) {
    // Only 60 characters are traced, so the 1024-character case stays readable.
    SCOPED_TRACE(c.expected.substr(0, 60));
    DcmDataset *ds = scrub(1, c.extra, c.options);
    const std::string description = pxtest::stringOf(ds, DCM_DerivationDescription);
    EXPECT_EQ(description, c.expected);
    // This holds for every case, not only the one that is cut.
    EXPECT_LE(description.size(), 1024u);
  }
}

TEST_F(Derivation, ImageTypeBecomesDerivedInItsFirstValueOnly) {
  // The first value becomes DERIVED and later values stay. A missing Image Type gives DERIVED
  // alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(0008,0008) CS [SECONDARY\\PRIMARY\\AXIAL]\n", "DERIVED\\PRIMARY\\AXIAL"},
      {"(0008,0008) CS [SECONDARY]\n", "DERIVED"},
      {"", "DERIVED"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.second);
    DcmDataset *ds = scrub(1, c.first, {"--clip-percent", "1|1|15|11"});
    EXPECT_EQ(pxtest::stringOf(ds, DCM_ImageType), c.second);
  }
}

TEST_F(Derivation, FrameCountIsTheWholeImages) {
  // Both a single frame and 50 frames must be reported as the whole image's count.
  for (int frames : {1, 50}) {
    DcmDataset *ds = scrub(frames, "", {"--anonymize", "--clip-percent", "1|1|15|11"});
    EXPECT_EQ(pxtest::stringOf(ds, DCM_NumberOfFrames), std::to_string(frames));
  }
}

TEST_F(Derivation, NewInstanceUidRefersToTheSourceOnlyWhenAsked) {
  // Without --uid-always, the output keeps the input's SOP Instance UID, which this string must
  // match.
  const std::string source = "1.2.826.0.1.3680043.2.1143.4711.16.1";
  DcmDataset *kept = scrub(1, "", {"--clip-percent", "1|1|15|11"});
  EXPECT_EQ(pxtest::stringOf(kept, DCM_SOPInstanceUID), source);
  EXPECT_FALSE(kept->tagExists(DCM_SourceImageSequence));

  DcmDataset *fresh = scrub(1, "", {"--uid-always", "--clip-percent", "1|1|15|11"});
  const std::string uid = pxtest::stringOf(fresh, DCM_SOPInstanceUID);
  EXPECT_NE(uid, source);
  EXPECT_FALSE(uid.empty());
  DcmItem *item = NULL;
  ASSERT_TRUE(fresh->findAndGetSequenceItem(DCM_SourceImageSequence, item, 0).good());
  EXPECT_EQ(pxtest::stringOf(item, DCM_SOPInstanceUID), source);
  EXPECT_EQ(pxtest::stringOf(item, DCM_SOPClassUID),
            UID_UltrasoundMultiframeImageStorage);
  // The meta header names the new instance.
  OFString metaUid;
  // The status is not checked, so a missing element leaves metaUid empty and the comparison fails.
  output_.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPInstanceUID, metaUid);
  EXPECT_EQ(metaUid.c_str(), uid);
}

}  // namespace
