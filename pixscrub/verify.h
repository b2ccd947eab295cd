// The check of a written output before the run claims success: its meta
// header, read by its content, is group 0002 alone and says so in its group
// length, and every attribute that the de-identification replaced or
// removed carries in the output what the de-identification gave it: at the
// top level the value it was given, and at every depth no removed attribute
// and no value that a row replaced.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/ofstd/ofstring.h"

class OutputCheck {
 public:
  // Before the de-identification of dataset: the tags that it acts on,
  // their top-level values as they came, and every value at any depth that
  // a row replaces. pseudonym: the de-identification is given one, which
  // sets the patient and the accession number at the top level afresh.
  void noteBefore(DcmDataset &dataset, bool strict, bool pseudonym = false);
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
    // Values that a row replaced somewhere: none may stand at this tag at
    // any depth of the output (at the top level, unless the pseudonym wrote
    // the tag there).
    std::set<OFString> replaced;
    bool pseudonymWrites = false;
  };
  // Every element at item's own level and in its sequences' items, depth
  // 0 for item's own.
  bool checkEveryDepth(DcmItem &item, int depth, OFString &error) const;
  std::vector<Entry> entries_;
  std::map<DcmTagKey, size_t> index_;
  bool noted_ = false;
  bool reportRules_ = false;
};

// 1 when the file at path has a meta header of group 0002 alone whose group
// length is the length of its other elements, read element by element from
// the bytes; otherwise 0 with the reason in problem.
int metaHeaderIsSound(const char *path, OFString &problem);
