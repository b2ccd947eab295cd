// Floating point values through the dump: the toolkit prints an FD, FL, OD
// or OF value as decimal text and dump2dcm reads that text back with the
// toolkit's own conversion, which is not exact (221.36400640010834 comes
// back one unit in the last place off, 1e-300 as 0). The memory notes each
// value as it is printed, and once dump2dcm has built the output it puts
// the printed values back bit for bit.
//
// The memory keeps the data set's Data Set Trailing Padding (FFFC,FFFC) as
// well, which dump2dcm never writes whatever its dump holds: the rebuilt
// file gets it back at its end.
#pragma once

#include <map>
#include <memory>
#include <set>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcelem.h"
#include "dcmtk/dcmdata/dcitem.h"
#include "dcmtk/dcmdata/dcobject.h"
#include "dcmtk/ofstd/ofstring.h"

class FloatValueMemory {
 public:
  // Notes the values of obj when it is an FD, FL, OD or OF element; any
  // other object is left alone.
  void note(DcmObject &obj);

  // Notes a copy of the top-level Data Set Trailing Padding of dataset,
  // when it holds one.
  void notePadding(DcmItem &dataset);

  // True when some noted value does not come back from its text as it was.
  bool needed() const { return needed_; }

  // Puts back into the rebuilt file at path every value that the text
  // changed: a value read back as v is replaced by the value printed as v's
  // text, unless two printed values read back alike (then nothing tells
  // which one it was, and v stays), and the noted padding at the end of its
  // data set. The file is written again, as dump2dcm writes it, only when
  // something changed. False with a reason in error when the file cannot be
  // read or written.
  bool restore(const OFString &path, OFString &error) const;

 private:
  // Read-back bits -> the bits of every value printed as text that reads
  // back so.
  std::map<unsigned long long, std::set<unsigned long long>> doubles_;
  std::map<unsigned int, std::set<unsigned int>> singles_;
  bool needed_ = false;
  std::unique_ptr<DcmElement> padding_;
};
