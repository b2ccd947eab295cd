// The check of a written output before the run claims success: its meta
// header, read by its content, is group 0002 alone and says so in its group
// length, and every attribute that the de-identification replaced or
// removed carries in the output what the de-identification gave it.
#pragma once

#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/ofstd/ofstring.h"

class OutputCheck {
 public:
  // Before the de-identification of dataset: the tags that it acts on and
  // their values as they came.
  void noteBefore(DcmDataset &dataset, bool strict);
  // After it (and after every later change of the run's own, such as the
  // derivation attributes): the values the output must carry.
  void noteAfter(DcmItem &dataset);
  // The structured report rules of the dump filter change every person
  // name, text, time and date once more: those values must then only
  // differ from what came in.
  void allowReportRules() { reportRules_ = true; }

  // Reads the output back. true when it holds what was noted (or nothing
  // was noted and its meta header is sound); otherwise false with the
  // reason appended to error.
  bool verify(const OFString &outputPath, OFString &error) const;

 private:
  struct Entry {
    DcmTagKey key;
    bool removed = false;        // deleted at every depth by the de-identification
    bool before = false;         // at the top level before
    OFString beforeValue;
    bool after = false;          // at the top level after
    OFString afterValue;
    bool nestedAfter = false;    // anywhere after
  };
  std::vector<Entry> entries_;
  bool noted_ = false;
  bool reportRules_ = false;
};

// 1 when the file at path has a meta header of group 0002 alone whose group
// length is the length of its other elements, read element by element from
// the bytes; otherwise 0 with the reason in problem.
int metaHeaderIsSound(const char *path, OFString &problem);
