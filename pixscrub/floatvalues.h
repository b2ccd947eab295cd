// Floating point values through the dump: the toolkit prints an FD, FL, OD
// or OF value as decimal text and dump2dcm reads that text back with the
// toolkit's own conversion, which is not exact (221.36400640010834 comes
// back one unit in the last place off, 1e-300 as 0). The memory notes each
// value as it is printed, and once dump2dcm has built the output it puts
// the printed values back bit for bit.
#pragma once

#include <map>
#include <set>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcobject.h"
#include "dcmtk/ofstd/ofstring.h"

class FloatValueMemory {
 public:
  // Notes the values of obj when it is an FD, FL, OD or OF element; any
  // other object is left alone.
  void note(DcmObject &obj);

  // True when some noted value does not come back from its text as it was.
  bool needed() const { return needed_; }

  // Puts back into the rebuilt file at path every value that the text
  // changed: a value read back as v is replaced by the value printed as v's
  // text, unless two printed values read back alike (then nothing tells
  // which one it was, and v stays). The file is written again, as dump2dcm
  // writes it, only when a value changed. False with a reason in error when
  // the file cannot be read or written.
  bool restore(const OFString &path, OFString &error) const;

 private:
  // Read-back bits -> the bits of every value printed as text that reads
  // back so.
  std::map<unsigned long long, std::set<unsigned long long>> doubles_;
  std::map<unsigned int, std::set<unsigned int>> singles_;
  bool needed_ = false;
};
