// The process directory's dump2dcm: the toolkit's dump2dcm with
// --dict-path, and a line limit that keeps every line of the dump it reads
// (the toolkit's own skips a line over its limit and still succeeds).

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace {

const std::string kTool = std::string(EDGE_PROCESS_DIR) + "/dump2dcm";
const std::string kDictionary = std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic";

const char kHead[] =
    "(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI =SecondaryCaptureImageStorage\n"
    "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.77]\n";

TEST(Dump2dcmTool, PassesItsArgumentsToTheToolkitsDump2dcm) {
  TempDir dir;
  // The shipped dictionary, with the patient's name an LO: a line without
  // a VR takes the dictionary's.
  std::string dictionary = getFile(kDictionary);
  const std::string nameLine = "(0010,0010)\tPN\tPatientName";
  const size_t at = dictionary.find(nameLine);
  ASSERT_NE(at, std::string::npos);
  putFile(dir / "lo.dic", dictionary.replace(at, nameLine.size(), "(0010,0010)\tLO\tPatientName"));
  const std::string longText(6000, 'x');
  putFile(dir / "name.dump", std::string(kHead) + "(0010,0010) [Doe^Jane]\n");
  putFile(dir / "long.dump", std::string(kHead) + "(0010,4000) LT [" + longText + "]\n");
  ASSERT_EQ(symlink((dir / "long.dump").c_str(), (dir / "link.dump").c_str()), 0);

  const struct {
    const char *what;
    std::string arguments;  // shell words before the output file
    int status;
    std::string shows;  // in dcmdump +L of the output
  } cases[] = {
      {"the default dictionary", "-q name.dump", 0, "(0010,0010) PN [Doe^Jane]"},
      {"--dict-path names the dictionary", "-q --dict-path lo.dic name.dump", 0, "(0010,0010) LO [Doe^Jane]"},
      {"a line over the toolkit's 4096", "-q long.dump", 0, "(0010,4000) LT [" + longText + "]"},
      {"the dump through a link", "-q link.dump", 0, "(0010,4000) LT [" + longText + "]"},
      {"options around --dict-path", "-q +ti --dict-path lo.dic name.dump", 0, "=LittleEndianImplicit"},
      {"the toolkit's failure", "-q missing.dump", 1, ""},
  };
  for (const auto &c : cases) {
    const std::string out = dir / "out.dcm";
    unlink(out.c_str());
    EXPECT_EQ(sh("cd " + shellWord(dir.path()) + " && " + shellWord(kTool) + " " + c.arguments + " out.dcm"), c.status)
        << c.what;
    if (c.status != 0) continue;
    EXPECT_EQ(sh("dcmdump +L " + shellWord(out) + " > " + shellWord(dir / "out.txt")), 0) << c.what;
    EXPECT_NE(getFile(dir / "out.txt").find(c.shows), std::string::npos) << c.what << "\n" << getFile(dir / "out.txt");
  }
}

}  // namespace
