// What the programs tell of messages that may quote a file's values: the
// summary of an outside program's messages, and the toolkit's log lines as
// pixscrub prints them.
#include <string>
#include <vector>

#include "core/base/toolmessages.h"
#include "core/dicom/toolkitlog.h"
#include "gtest/gtest.h"

namespace {

TEST(ToolMessages, SummaryTellsLinesErrorsAndTagsAndNothingElse) {
  const struct {
    const char *text, *summary;
  } cases[] = {
      {"", ""},
      {"\n  \n", ""},
      {"E: cannot read Doe^Jane\n", "dcmdump: 1 line of messages, 1 of them errors"},
      {"W: (0010,1040) LO [12 Elm Street\nborn 19750523]\nF: Invalid stream (0010,0010) (0010,1040)",
       "dcmdump: 3 lines of messages, 1 of them errors, naming (0010,1040), (0010,0010)"},
      // Tags in either case, each once; what only looks like one is none.
      {"E: (7FE0,0010) (7fe0,0010) (7fe0,001) (19750523) (1975,05231)",
       "dcmdump: 1 line of messages, 1 of them errors, naming (7fe0,0010)"},
      {"(0001,0001)(0002,0002)(0003,0003)(0004,0004)(0005,0005)(0006,0006)(0007,0007)(0008,0008)(0009,0009)",
       "dcmdump: 1 line of messages, 0 of them errors, naming (0001,0001), (0002,0002), (0003,0003), (0004,0004), "
       "(0005,0005), (0006,0006), (0007,0007), (0008,0008), and more"},
  };
  for (const auto &c : cases) EXPECT_EQ(toolmessages::summary("dcmdump", c.text), c.summary) << c.text;
}

// The toolkit's message forms, with values of the file planted where they
// quote one: what stays is the message's own text, tags and numbers.
TEST(ToolkitLog, ValuesTheToolkitQuotesAreLeftOut) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"DcmElement: PrivateCreator (0009,0010) larger (100) than remaining bytes (2) in file, premature end of stream",
       "DcmElement: PrivateCreator (0009,0010) larger (100) than remaining bytes (2) in file, premature end of stream"},
      {"BitsStored < BitsAllocated for JPEG compressed image with YCbCr color model, color space conversion will "
       "probably not work properly",
       "BitsStored < BitsAllocated for JPEG compressed image with YCbCr color model, color space conversion will "
       "probably not work properly"},
      {"invalid value for 'PhotometricInterpretation' (Doe^Jane)", "invalid value for '...' (...)"},
      {"DcmSpecificCharacterSet: 'Doe Jane' is not a defined term", "DcmSpecificCharacterSet: '...' is not a defined term"},
      {"can't decompress first frame: Doe^Jane", "can't decompress first frame: ..."},
      {"DcmItem: Parse error: (0010,0010) [Doe^Jane]", "DcmItem: Parse error: ..."},
      {"Converting \"Doe^Jane\" to \"x\"", "Converting \"...\" to \"...\""},
      {"value [Doe^Jane] at offset=12 and id=PID1234567; more", "value [...] at offset=12 and id=...; more"},
      {"unclosed 'Doe^Jane", "unclosed '..."},
      {"unclosed (Doe (Jane)", "unclosed (..."},
      {"numbers (1.5e3) (-7) (0x1F) (12 Elm)", "numbers (1.5e3) (-7) (0x1F) (...)"},
      // A date or an ID of digits is no length.
      {"invalid value (19750523) for (0010,0030), length (65534) id=1234567",
       "invalid value (...) for (0010,0030), length (65534) id=..."},
      {"a line\nbreak\r\tin it", "a line break  in it"},
  };
  for (const auto &c : cases) EXPECT_EQ(valueFreeToolkitText(c.in), c.out) << c.in;
}

}  // namespace
