// The reader of the toolkit's transfer report, which decides whether the
// router's sender succeeded: every instance needs a response status of
// success or a warning.
#include <gtest/gtest.h>

#include <string>

#include "tools/sendreport.h"

namespace {

// One instance's block as the toolkit writes it.
std::string block(int number, const std::string &file, const std::string &status) {
  // Builds one instance block; an empty status leaves out the DIMSE Status line, which is how the
  // "not sent" cases are made. The trailing blank line separates this block from the next.
  return "Number        : " + std::to_string(number) + "\nFilename      : " + file +
         "\nSOP Instance  : 1.2.3.4.5\nSOP Class     : 1.2.840.10008.5.1.4.1.1.7 = SecondaryCaptureImageStorage\n"
         "Association   : 1\nPres. Context : 1\n" +
         (status.empty() ? "" : "DIMSE Status  : " + status + "\n") + "\n";
}

// Header text before the first block. It has no Number or DIMSE Status line, so the reader must
// pass over it without counting an instance.
const std::string kHead =
    "Detailed Report on the Transfer of Instances\n============================================\n\n"
    "Communication Peer : 127.0.0.1:11999\nAE Titles used     : zorvik -> PACS\n\n\n";
// The summary reports SUCCESS for one instance whatever the blocks say. The "cannot understand"
// case still fails with it, so the verdict has to come from the per-instance statuses and not from
// this tally.
const std::string kSummary =
    "\nStatus Summary\n--------------\nNumber of associations   : 1\nNumber of pres. contexts : 1\n"
    "Number of SOP instances  : 1\n- sent to the peer       : 1\n  * with status SUCCESS  : 1";

TEST(SendReport, EveryInstanceNeedsAnAcceptedStatus) {
  // accepted is the expected verdict. problem is a fragment that the reported problem must
  // contain, and it is "" for accepted reports.
  const struct {
    const char *what;
    std::string report;
    bool accepted;
    const char *problem;
  } cases[] = {
      {"success", kHead + block(1, "a.dcm", "0x0000 (Success)") + kSummary, true, ""},
      {"warnings", kHead + block(1, "a", "0xb000 (Warning: CoercionOfDataElements)") + block(2, "b", "0x0001") +
                       block(3, "c", "0xB007 (Warning)") + kSummary, true, ""},
      {"CRLF line ends", "Number : 1\r\nDIMSE Status : 0x0000 (Success)\r\n", true, ""},
      {"cannot understand", kHead + block(1, "a", "0xc000 (Error: CannotUnderstand)") + kSummary, false,
       "the node answered instance 1 with status 0xc000"},
      {"one of two refused", kHead + block(1, "a", "0x0000") + block(2, "b", "0xa700 (Failure)") + kSummary, false,
       "instance 2 with status 0xa700"},
      {"a warning of other services is no store warning", kHead + block(1, "a", "0x0107") + kSummary, false, "0x0107"},
      {"not sent", kHead + block(1, "a", "") + kSummary, false, "instance 1 has no response status"},
      {"the last not sent", kHead + block(1, "a", "0x0000") + block(2, "b", "") + kSummary, false,
       "instance 2 has no response status"},
      {"no number", kHead + block(1, "a", "n/a") + kSummary, false, "instance 1 has no response status"},
      {"five digits", kHead + block(1, "a", "0x00000") + kSummary, false, "no response status"},
      {"no instance", kHead + kSummary, false, "names no instance"},
      {"empty", "", false, "names no instance"},
      {"a status before any instance", "DIMSE Status : 0x0000\n" + block(1, "a", "0x0000"), false, "outside"},
      // A file name with line breaks adds an accepted block; the status the
      // toolkit wrote still counts.
      {"lines slipped in through a file name",
       kHead + block(1, "x\nDIMSE Status  : 0x0000\nNumber : 2\nDIMSE Status  : 0x0000", "0xc000") + kSummary, false,
       "0xc000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Preset to a non-empty value, so the checks below prove that everyStoreAccepted overwrites
    // it: cleared to "" on success, and replaced by a message containing the case's fragment on
    // failure.
    std::string problem = "stale";
    // The report is passed as a pointer and a length, so the reader works on exactly size bytes.
    EXPECT_EQ(everyStoreAccepted(c.report.data(), c.report.size(), &problem), c.accepted);
    if (c.accepted) EXPECT_EQ(problem, "");
    else EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
}

}  // namespace
