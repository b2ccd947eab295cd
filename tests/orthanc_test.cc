// The gateway beside a real PACS: Debian's Orthanc, started by the test in
// the foreground with a configuration of its own on free loopback ports,
// sends images to the DICOM receiver, which hands them down the whole road
// (edgehub, pixscrub, the local cloud receiver), and receives what the
// downlink router delivers. Orthanc is driven through its REST API with
// curl. Without Orthanc installed each test fails and says so.
#include <unistd.h>

#include "road_fixture.h"

namespace {

constexpr const char kOrthanc[] = "/usr/sbin/Orthanc";
constexpr const char kGatewayTitle[] = "STORESCP";
constexpr int kStripRows = 4;  // the burned-in name: rows of 255 above the picture

class OrthancRoad : public Road {
 protected:
  void SetUp() override {
    Road::SetUp();
    ASSERT_EQ(access(kOrthanc, X_OK), 0)
        << kOrthanc << " is missing: this test needs Debian's orthanc package (scripts/setup installs it)";
    ASSERT_EQ(sh("command -v curl >/dev/null"), 0) << "curl is missing (scripts/setup installs it)";
  }

  // Orthanc with its storage in the test's directory, its DICOM and HTTP
  // ports free loopback ones, the gateway's receiver (when gatewayPort is
  // set) as the modality "gateway", and no plugin. A store to the gateway
  // may not transcode: an object that the gateway refuses fails its store.
  void startOrthanc(int gatewayPort) {
    const std::string dir = tmp / "orthanc";
    fs::create_directories(dir + "/storage");
    orthancDicomPort = freePort();
    orthancHttpPort = freePort();
    const std::string gateway = "{\"gateway\": {\"AET\": \"" + std::string(kGatewayTitle) +
                                "\", \"Host\": \"127.0.0.1\", \"Port\": " + std::to_string(gatewayPort) +
                                ", \"AllowTranscoding\": false}}";
    putFile(dir + "/orthanc.json", "{\n\"Name\": \"test PACS\",\n"
                                   "\"StorageDirectory\": \"" + dir + "/storage\",\n"
                                   "\"IndexDirectory\": \"" + dir + "/storage\",\n"
                                   "\"DicomAet\": \"ORTHANC\",\n"
                                   "\"DicomPort\": " + std::to_string(orthancDicomPort) + ",\n"
                                   "\"HttpPort\": " + std::to_string(orthancHttpPort) + ",\n"
                                   "\"DicomBindAddress\": \"127.0.0.1\",\n\"HttpBindAddress\": \"127.0.0.1\",\n"
                                   "\"RemoteAccessAllowed\": false,\n\"AuthenticationEnabled\": false,\n"
                                   "\"Plugins\": [],\n"
                                   "\"DicomModalities\": " + (gatewayPort > 0 ? gateway : "{}") + "\n}\n");
    orthanc = std::make_unique<Child>(std::vector<std::string>{kOrthanc, dir + "/orthanc.json"}, tmp / "orthanc.err");
    ASSERT_GT(orthanc->pid, 0);
    std::string answer;
    ASSERT_TRUE(waitFor(60000, [&] { return rest("GET", "/system", "", &answer); }))
        << "Orthanc did not start:\n" << getFile(tmp / "orthanc.err");
  }

  // One request to Orthanc's REST API (bodyFile: "" for none); true on an
  // HTTP success, with the answer.
  bool rest(const std::string &method, const std::string &path, const std::string &bodyFile, std::string *answer) {
    const std::string out = tmp / "rest.out";
    fs::remove(out);
    const std::string body = bodyFile.empty() ? "" : " --data-binary @" + q(bodyFile);
    const std::string url = "http://127.0.0.1:" + std::to_string(orthancHttpPort) + path;
    const bool ok = sh("curl -sS -f --max-time 120 -X " + method + body + " -o " + q(out) + " " + q(url) + " 2>>" +
                       q(tmp / "curl.err")) == 0;
    *answer = getFile(out);
    return ok;
  }

  // The string value of key in a JSON answer ("" when it has none).
  static std::string jsonString(const std::string &json, const std::string &key) {
    size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos) return "";
    at = json.find(':', at);
    const size_t a = at == std::string::npos ? at : json.find('"', at);
    const size_t b = a == std::string::npos ? a : json.find('"', a + 1);
    return b == std::string::npos ? "" : json.substr(a + 1, b - a - 1);
  }

  // Uploads a file into Orthanc; its Orthanc identifier ("" on failure).
  std::string upload(const std::string &path) {
    std::string answer;
    if (!rest("POST", "/instances", path, &answer)) return "";
    return jsonString(answer, "ID");
  }

  // A kCols x kRows image of frames frames, 8 bits, for Doe^Jane,
  // PID1234567, who is named again two sequence levels down; every sample of
  // frame f is sampleOf(f) but for the top kStripRows rows, which hold 255
  // as a burned-in name does.
  bool makeImage(const std::string &path, const std::string &uid, int frames) {
    std::string px;
    for (int f = 0; f < frames; ++f)
      px += std::string(kCols * kStripRows, '\xff') +
            std::string(kCols * (kRows - kStripRows), static_cast<char>(sampleOf(f)));
    putFile(path + ".px", px);
    const std::string sopClass = frames > 1 ? "1.2.840.10008.5.1.4.1.1.3.1" : "1.2.840.10008.5.1.4.1.1.6.1";
    const std::string dump =
        "(0002,0010) UI =LittleEndianExplicit\n"
        "(0008,0016) UI [" + sopClass + "]\n"
        "(0008,0018) UI [" + uid + "]\n"
        "(0008,0020) DA [20240105]\n(0008,0030) TM [101500]\n(0008,0060) CS [US]\n"
        "(0008,2218) SQ (Sequence with explicit length #=1)\n"
        "  (fffe,e000) na (Item with explicit length #=4)\n"
        "    (0008,0100) SH [T-32000]\n    (0008,0102) SH [SRT]\n    (0008,0104) LO [Heart]\n"
        "    (0008,2220) SQ (Sequence with explicit length #=1)\n"
        "      (fffe,e000) na (Item with explicit length #=5)\n"
        "        (0008,0100) SH [G-A101]\n        (0008,0102) SH [SRT]\n        (0008,0104) LO [Left]\n"
        "        (0010,0010) PN [Doe^Jane]\n        (0010,0020) LO [PID1234567]\n"
        "      (fffe,e00d) na (ItemDelimitationItem for re-encoding)\n"
        "    (fffe,e0dd) na (SequenceDelimitationItem for re-encod.)\n"
        "  (fffe,e00d) na (ItemDelimitationItem for re-encoding)\n"
        "(fffe,e0dd) na (SequenceDelimitationItem for re-encod.)\n"
        "(0010,0010) PN [Doe^Jane]\n(0010,0020) LO [PID1234567]\n(0010,0030) DA [19730415]\n"
        "(0020,000d) UI [1.2.826.0.1.3680043.2.1143.80.1]\n"
        "(0020,000e) UI [1.2.826.0.1.3680043.2.1143.80.2]\n"
        "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n" +
        (frames > 1 ? "(0028,0008) IS [" + std::to_string(frames) + "]\n" : std::string()) +
        "(0028,0010) US " + std::to_string(kRows) + "\n(0028,0011) US " + std::to_string(kCols) + "\n"
        "(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
        "(7fe0,0010) OB =" + path + ".px\n";
    const bool ok = dicomFromDump(path, dump);
    fs::remove(path + ".px");
    return ok;
  }

  // The transfer syntax UID of a file ("" when it cannot be read).
  std::string syntaxOf(const std::string &path) {
    const std::string out = tmp / "syntax.txt";
    sh("dcmdump -q -Un +P TransferSyntaxUID " + q(path) + " > " + q(out) + " 2>/dev/null");
    const std::string text = getFile(out);
    const size_t a = text.find('['), b = text.find(']');
    return a == std::string::npos || b == std::string::npos || b < a ? "" : text.substr(a + 1, b - a - 1);
  }

  // "" when the decoded samples of a file made by makeImage, scrubbed with
  // the crop of kCrop, lie within tolerance of the kept picture inside the
  // rectangle and of black outside it (the burned-in rows among them), else
  // where the first one does not.
  std::string firstWrongDecodedSample(const std::string &path, int frames, int tolerance) {
    const std::string decoded = tmp / "decoded.dcm";
    fs::remove(decoded);
    if (sh("gdcmconv --raw " + q(path) + " " + q(decoded) + " 2>/dev/null") != 0) return "gdcmconv cannot decode it";
    const std::string px = pixelsOf(decoded);
    if (px.size() != static_cast<size_t>(kCols * kRows * frames))
      return "pixel data of " + std::to_string(px.size()) + " bytes";
    for (int f = 0; f < frames; ++f)
      for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
          const bool kept = c >= kKeptLeft && c < kKeptEndColumn && r >= kKeptTop && r < kKeptEndRow;
          const int want = kept ? sampleOf(f) : 0;
          const int got = static_cast<unsigned char>(px[(f * kRows + r) * kCols + c]);
          if (std::abs(got - want) > tolerance)
            return "frame " + std::to_string(f) + " row " + std::to_string(r) + " column " + std::to_string(c) +
                   ": " + std::to_string(got) + " for " + std::to_string(want);
        }
    return "";
  }

  std::string diagnostics() const {
    return hubArgsError() + "\nreceiver:\n" + getFile(tmp / "scp.err") + "\nOrthanc:\n" + getFile(tmp / "orthanc.err") +
           "\ncurl:\n" + getFile(tmp / "curl.err");
  }

  std::unique_ptr<Child> orthanc;
  int orthancDicomPort = 0, orthancHttpPort = 0;
};

// Orthanc sends a JPEG-baseline cine, a JPEG 2000 image and an uncompressed
// cine to the gateway's receiver without transcoding them: each reaches the
// cloud once, in the syntax it was sent in, without the patient's name or
// ID at any depth and with everything outside the crop rectangle (the
// burned-in name too) black. The lossy syntaxes are compared within a
// tolerance: the scrubber encodes their pixels again.
TEST_F(OrthancRoad, ImagesInTheirOwnSyntaxArriveDeidentifiedAndScrubbed) {
  struct Image {
    std::string what, syntax, make;  // make turns IN into OUT
    int frames, tolerance;
    std::string path = "", uid = "";
  };
  std::vector<Image> images = {
      {"JPEG-baseline cine", "1.2.840.10008.1.2.4.50", "dcmcjpeg -q +eb +un +sr IN OUT", kFrames, 24},
      {"JPEG 2000 image", "1.2.840.10008.1.2.4.91", "gdcmconv --j2k --lossy -r 5 IN OUT > /dev/null", 1, 24},
      {"uncompressed cine", "1.2.840.10008.1.2.1", "cp IN OUT", kFrames, 0},
  };
  startReceiver(script("* store " + store + "\n"));
  startRoad("1-1");
  startOrthanc(roadPort);

  std::string resources;
  for (size_t i = 0; i < images.size(); ++i) {
    Image &image = images[i];
    SCOPED_TRACE(image.what);
    const std::string native = tmp / ("native" + std::to_string(i) + ".dcm");
    image.path = tmp / ("sent" + std::to_string(i) + ".dcm");
    ASSERT_TRUE(makeImage(native, "1.2.826.0.1.3680043.2.1143.80.3." + std::to_string(i + 1), image.frames));
    std::string make = image.make;
    make.replace(make.find("IN"), 2, q(native));
    make.replace(make.find("OUT"), 3, q(image.path));
    ASSERT_EQ(sh(make), 0) << make;
    ASSERT_EQ(syntaxOf(image.path), image.syntax);
    ASSERT_NE(dumpOf(image.path).find("        (0010,0010) PN [Doe^Jane]"), std::string::npos)
        << "the name two sequence levels down";
    image.uid = attribute(image.path, "SOPInstanceUID");  // a lossy encoder may give it a new one
    const std::string id = upload(image.path);
    ASSERT_FALSE(id.empty()) << diagnostics();
    resources += std::string(resources.empty() ? "" : ", ") + "\"" + id + "\"";
  }
  putFile(tmp / "store.json", "{\"Resources\": [" + resources + "], \"Synchronous\": true}");
  std::string answer;
  ASSERT_TRUE(rest("POST", "/modalities/gateway/store", tmp / "store.json", &answer)) << answer << diagnostics();
  EXPECT_NE(answer.find("\"FailedInstancesCount\" : 0"), std::string::npos) << answer;

  ASSERT_TRUE(waitFor(120000, [&] { return storedFiles().size() >= images.size() && leftOnPc(1).empty(); }))
      << "stored " << storedFiles().size() << " of " << images.size() << "\n" << diagnostics();
  EXPECT_EQ(storedFiles().size(), images.size());
  for (const Image &image : images) {
    SCOPED_TRACE(image.what);
    const std::string path = store + "/" + image.uid + ".dcm";
    ASSERT_TRUE(fs::exists(path)) << diagnostics();
    EXPECT_EQ(syntaxOf(path), image.syntax);
    const std::string dump = dumpOf(path), bytes = getFile(path);
    for (const char *identity : {"Doe", "PID1234567", "19730415"}) {
      EXPECT_EQ(dump.find(identity), std::string::npos) << identity << " in\n" << dump;
      EXPECT_EQ(bytes.find(identity), std::string::npos) << identity << " in the file's bytes";
    }
    EXPECT_EQ(attribute(path, "PatientName"), "ANONYMOUS");
    EXPECT_EQ(firstWrongDecodedSample(path, image.frames, image.tolerance), "");
  }
}

// The cloud queues an object for the site; the router delivers it to
// Orthanc, which holds it byte for byte, and the item is reported done.
TEST_F(OrthancRoad, RouterDeliversAQueuedObjectThatOrthancHolds) {
  startOrthanc(0);
  const std::string native = tmp / "native.dcm", object = tmp / "object.dcm";
  const std::string uid = "1.2.826.0.1.3680043.2.1143.80.4.1";
  ASSERT_TRUE(makeImage(native, uid, kFrames));
  ASSERT_EQ(sh("dcmcjpeg -q +eb +un +sr " + q(native) + " " + q(object)), 0);
  startReceiver("ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer ok\nheartbeat answer ok\n"
                "failure answer OK\nLOG answer ok\ndDicom answer OK\n"
                "qDicom1 times 1 answer 7|ORTHANC|study/7.dcm\nqDicom1 answer 0|title|NONE\n"
                "DICOM times 1 file " + object + "\n");
  roadHub = std::make_unique<Child>(
      std::vector<std::string>{std::string(EDGE_PROCESS_DIR) + "/edgehub", "--forked-child", "-d", dataDir, "-R",
                               "127.0.0.1", "-s", "3", "-v", "-C", "127.0.0.1:" + std::to_string(orthancDicomPort)},
      tmp / "hub.err");
  ASSERT_GT(roadHub->pid, 0);

  // The router's first pass starts 20 s after the service's threads.
  const std::string reported = "|dDicom|id|7|~~";
  auto reportedDone = [&] {
    for (const std::string &line : lines())
      if (line.find(reported) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(waitFor(90000, reportedDone)) << diagnostics();
  putFile(tmp / "uid.txt", uid);
  std::string answer;
  ASSERT_TRUE(rest("POST", "/tools/lookup", tmp / "uid.txt", &answer)) << diagnostics();
  const std::string id = jsonString(answer, "ID");
  ASSERT_FALSE(id.empty()) << "Orthanc does not hold the object: " << answer << diagnostics();
  EXPECT_EQ(jsonString(answer, "Type"), "Instance");
  ASSERT_TRUE(rest("GET", "/instances/" + id + "/file", "", &answer));
  EXPECT_TRUE(answer == getFile(object)) << "Orthanc holds another file than the one queued";
}

}  // namespace
