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

struct Filtered {
  const char *in, *out;
};

void expectFiltered(const std::vector<Filtered> &cases) {
  for (const Filtered &c : cases) EXPECT_EQ(valueFreeToolkitText(c.in), c.out) << c.in;
}

// The toolkit's message forms, with values of the file planted where they
// quote one: what stays is the message's own text, and the tags and
// numbers after which no closing mark of their kind follows.
TEST(ToolkitLog, ValuesTheToolkitQuotesAreLeftOut) {
  expectFiltered({
      {"DcmElement: PrivateCreator (0009,0010) larger than remaining bytes in file, premature end of stream",
       "DcmElement: PrivateCreator (0009,0010) larger than remaining bytes in file, premature end of stream"},
      {"BitsStored < BitsAllocated for JPEG compressed image with YCbCr color model, color space conversion will "
       "probably not work properly",
       "BitsStored < BitsAllocated for JPEG compressed image with YCbCr color model, color space conversion will "
       "probably not work properly"},
      {"invalid value for 'PhotometricInterpretation' (Doe^Jane)", "invalid value for '...' (...)"},
      {"DcmSpecificCharacterSet: 'Doe Jane' is not a defined term", "DcmSpecificCharacterSet: '...' is not a defined term"},
      {"can't decompress first frame: Doe^Jane", "can't decompress first frame: ..."},
      {"DcmItem: Parse error: (0010,0010) [Doe^Jane]", "DcmItem: Parse error: ..."},
      {"value [Doe^Jane] at offset=12 and id=PID1234567; more", "value [...] at offset=12 and id=...; more"},
      {"unclosed 'Doe^Jane", "unclosed '..."},
      {"unclosed [Doe [Jane", "unclosed [..."},
      {"numbers (1.5e3)", "numbers (1.5e3)"},
      {"numbers (-7)", "numbers (-7)"},
      {"numbers (0x1F)", "numbers (0x1F)"},
      {"numbers (12 Elm)", "numbers (...)"},
      // A date or an ID of digits is no length.
      {"invalid value (19750523)", "invalid value (...)"},
      {"length (65534) id=1234567", "length (65534) id=..."},
      {"a line\nbreak\r\tin it", "a line break  in it"},
  });
}

// A value may hold the closing mark that would end it, and what stands
// between two segments may be a value that reads like a tag or a number
// followed by text: a segment runs to the last closing mark of its kind,
// and on past the last closing mark of every segment that opens in it.
TEST(ToolkitLog, AValueThatHoldsClosingMarksStaysLeftOutToItsEnd) {
  expectFiltered({
      {"invalid value for 'PhotometricInterpretation' (X)LEAKADDR 12 Elm Street 19610317 ()",
       "invalid value for '...' (...)"},
      {"value [a]LEAKADDR 12 Elm Street] at offset=12", "value [...] at offset=12"},
      {"Converting \"a\"LEAKADDR 12 Elm Street\" to x", "Converting \"...\" to x"},
      {"DcmSpecificCharacterSet: 'a' LEAKADDR 12 Elm Street' is not a defined term",
       "DcmSpecificCharacterSet: '...' is not a defined term"},
      // The value's own closing mark of another kind ends the quote before
      // it: the value's parenthesis is left out to its last closing mark.
      {"invalid value for 'PhotometricInterpretation' (a' LEAKADDR 12 Elm Street)", "invalid value for '...)"},
      {"term 'x' in [a' LEAKADDR] end", "term '...] end"},
      // Either quote mark around a value holding the other kind.
      {"Converting \"a' LEAKADDR\" to x", "Converting \"...\" to x"},
      {"unclosed (Doe (Jane)", "unclosed (...)"},
      // Tags, numbers and texts between cut ones: any of them may be a
      // value's own text (the quotes of "Converting "x" to "y"" may be one
      // value's).
      {"DcmElement: PrivateCreator (0009,0010) larger (100) than remaining bytes (2) in file",
       "DcmElement: PrivateCreator (...) in file"},
      {"invalid value (19750523) for (0010,0030), length (65534)", "invalid value (...)"},
      {"numbers (1.5e3) (-7) (0x1F) (12 Elm)", "numbers (...)"},
      {"Converting \"Doe^Jane\" to \"x\"", "Converting \"...\""},
      // A parenthesis that does not close inside a cut segment takes the rest.
      {"[a ( LEAKADDR] b", "[..."},
      // A word after "=" ends where a segment opens; a lead holds no mark.
      {"id=(a b LEAKADDR) end", "id=(...) end"},
      {"id=12(a b LEAKADDR) end", "id=12(...) end"},
      {"(LEAKADDR): failed", "(...): ..."},
      {"[LEAKADDR]: failed", "[...]: ..."},
  });
}

}  // namespace
