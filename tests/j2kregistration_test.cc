// The registration of the JPEG codecs, on a codec list of its own (this
// program registers nothing else): each side once whatever the calls, a
// clean-up that takes every codec of the side away, registering again
// after it, and objects that cannot be created (allocations through
// new (std::nothrow) made to fail one at a time) leaving out just what
// they would have been.
#include <new>
#include <string>

#include "dcmtk/config/osconfig.h"
#include "jpeg2000/djregj2k.h"
#include "pixelpath_testutil.h"

namespace {

// The allocation through new (std::nothrow) that fails: the n-th after
// arming, 0 for none.
int failingAllocation = 0;
int allocationsSinceArmed = 0;

void armAllocationFailure(int n) {
  failingAllocation = n;
  allocationsSinceArmed = 0;
}

}  // namespace

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  if (failingAllocation > 0 && ++allocationsSinceArmed == failingAllocation) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

void registerDecoders(E_PlanarConfiguration planar) {
  DJDecoderRegistrationJ2K::registerCodecs(EDC_photometricInterpretation, EUC_never, planar, OFFalse);
}

void registerEncoders(Uint32 fragmentKiB) {
  DJEncoderRegistrationJ2K::registerCodecs(ECC_lossyYCbCr, EUC_never, OFTrue, 0, 0, fragmentKiB, OFFalse, ESS_444,
                                           OFFalse, OFFalse, 0, 0, 0.0, 0.0, 0, 0, 0, 0, OFTrue, OFFalse, OFFalse,
                                           OFFalse, OFTrue);
}

// One RGB ultrasound cine, native and in the encapsulated syntaxes that
// the two sides handle, made by other programs than ours.
class Registration : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    pxtest::Image img = pxtest::imageOf(64, 48, 2, 3, "RGB");
    img.fill([](int f, int r, int c, int p) { return static_cast<int32_t>((r * 7919u + c * 104729u + p * 31u + f) % 251u); });
    ASSERT_TRUE(pxtest::writeImage(path("native"), img));
    ASSERT_EQ(sh("gdcmconv --j2k '" + path("native") + "' '" + path("j2k90") + "'"), 0);
    ASSERT_EQ(sh("gdcmconv --j2k --lossy --irreversible '" + path("native") + "' '" + path("j2k91") +
                 "' > /dev/null 2>&1"),
              0);
    ASSERT_EQ(sh("dcmcjpeg +e1 '" + path("native") + "' '" + path("jpeg") + "'"), 0);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = NULL;
  }
  void TearDown() override {
    DJDecoderRegistrationJ2K::cleanup();
    DJEncoderRegistrationJ2K::cleanup();
  }

  static std::string path(const std::string &name) { return *dir / (name + ".dcm"); }

  // Whether the file's pixel data can be brought into xfer; the data set
  // afterwards in file.
  static bool converts(const std::string &name, E_TransferSyntax xfer, DcmFileFormat &file) {
    return file.loadFile(path(name).c_str()).good() && file.getDataset()->chooseRepresentation(xfer, NULL).good();
  }
  static bool decodes(const std::string &name) {
    DcmFileFormat file;
    return converts(name, EXS_LittleEndianExplicit, file);
  }
  static bool encodes(E_TransferSyntax xfer) {
    DcmFileFormat file;
    return converts("native", xfer, file);
  }

  static TempDir *dir;
};
TempDir *Registration::dir = NULL;

TEST_F(Registration, EachSideOnceUntilCleanedUp) {
  EXPECT_FALSE(decodes("j2k90"));
  EXPECT_FALSE(encodes(EXS_JPEG2000LosslessOnly));

  // The second call's values have no effect: colour-by-plane and fragments
  // of 1 KiB would show in the results.
  registerDecoders(EPC_default);
  registerDecoders(EPC_colorByPlane);
  registerEncoders(0);
  registerEncoders(1);
  for (const char *name : {"j2k90", "j2k91", "jpeg"}) {
    DcmFileFormat file;
    ASSERT_TRUE(converts(name, EXS_LittleEndianExplicit, file)) << name;
    EXPECT_EQ(pxtest::intOf(file.getDataset(), DCM_PlanarConfiguration), 0) << name;
  }
  for (E_TransferSyntax xfer : {EXS_JPEG2000LosslessOnly, EXS_JPEG2000, EXS_JPEGProcess14SV1}) {
    DcmFileFormat file;
    ASSERT_TRUE(converts("native", xfer, file)) << DcmXfer(xfer).getXferName();
    DcmPixelSequence *seq = pxtest::pixelItemsOf(file.getDataset(), xfer);
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(seq->card(), 3u) << DcmXfer(xfer).getXferName() << ": one fragment per frame";
  }

  // One clean-up takes the side's codecs away, the toolkit's JPEG codecs
  // with them; a second does nothing.
  for (int i = 0; i < 2; i++) {
    DJDecoderRegistrationJ2K::cleanup();
    DJEncoderRegistrationJ2K::cleanup();
    for (const char *name : {"j2k90", "j2k91", "jpeg"}) EXPECT_FALSE(decodes(name)) << name;
    for (E_TransferSyntax xfer : {EXS_JPEG2000LosslessOnly, EXS_JPEG2000, EXS_JPEGProcess14SV1})
      EXPECT_FALSE(encodes(xfer)) << DcmXfer(xfer).getXferName();
  }

  // Registered again, with new values.
  registerDecoders(EPC_colorByPlane);
  registerEncoders(1);
  DcmFileFormat decoded;
  ASSERT_TRUE(converts("j2k90", EXS_LittleEndianExplicit, decoded));
  EXPECT_EQ(pxtest::intOf(decoded.getDataset(), DCM_PlanarConfiguration), 1);
  DcmFileFormat encoded;
  ASSERT_TRUE(converts("native", EXS_JPEG2000LosslessOnly, encoded));
  DcmPixelSequence *seq = pxtest::pixelItemsOf(encoded.getDataset(), EXS_JPEG2000LosslessOnly);
  ASSERT_NE(seq, nullptr);
  EXPECT_GT(seq->card(), 3u) << "fragments of 1 KiB";
}

// Registration creates the codec parameter, then the ".91" codec, then
// the ".90" one, each through new (std::nothrow).
TEST_F(Registration, WhatCannotBeCreatedIsLeftOut) {
  struct Case {
    int failing;
    bool side, lossy, lossless;  // what works afterwards
  } cases[] = {
      {1, false, false, false},  // no parameter: the side stays unregistered
      {2, true, false, true},
      {3, true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("allocation " + std::to_string(c.failing));
    armAllocationFailure(c.failing);
    registerDecoders(EPC_default);
    armAllocationFailure(0);
    EXPECT_EQ(decodes("jpeg"), c.side);
    EXPECT_EQ(decodes("j2k91"), c.lossy);
    EXPECT_EQ(decodes("j2k90"), c.lossless);

    armAllocationFailure(c.failing);
    registerEncoders(0);
    armAllocationFailure(0);
    EXPECT_EQ(encodes(EXS_JPEGProcess14SV1), c.side);
    EXPECT_EQ(encodes(EXS_JPEG2000), c.lossy);
    EXPECT_EQ(encodes(EXS_JPEG2000LosslessOnly), c.lossless);

    // A side left unregistered registers whole on the next call.
    registerDecoders(EPC_default);
    registerEncoders(0);
    EXPECT_EQ(decodes("j2k90"), c.lossless || !c.side);
    EXPECT_EQ(encodes(EXS_JPEG2000LosslessOnly), c.lossless || !c.side);
    DJDecoderRegistrationJ2K::cleanup();
    DJEncoderRegistrationJ2K::cleanup();
  }
}

}  // namespace
