// The contents of a toolkit dictionary as comparable text: its normal
// entries (sorted, the hash table keeps no order), then its repeating ones
// in the order a search meets them. Every field of an entry counts.
#pragma once

#include "dcmtk/config/osconfig.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dcdicent.h"
#include "dcmtk/dcmdata/dcdict.h"
#include "dcmtk/dcmdata/dchashdi.h"

inline std::string describeDictEntry(const DcmDictEntry &e) {
  std::ostringstream out;
  out << std::hex << e.getGroup() << "," << e.getElement() << "-" << e.getUpperGroup() << "," << e.getUpperElement()
      << std::dec << " r" << e.getGroupRangeRestriction() << e.getElementRangeRestriction() << " vr" << e.getEVR()
      << " vm" << e.getVMMin() << ":" << e.getVMMax() << " [" << (e.getTagName() ? e.getTagName() : "(null)")
      << "] [" << (e.getStandardVersion() ? e.getStandardVersion() : "(null)") << "] ["
      << (e.getPrivateCreator() ? e.getPrivateCreator() : "(none)") << "]";
  return out.str();
}

inline std::vector<std::string> dictionaryContents(DcmDataDictionary &dict) {
  std::vector<std::string> normal, repeating;
  for (DcmHashDictIterator it = dict.normalBegin(); it != dict.normalEnd(); ++it)
    normal.push_back(describeDictEntry(**it));
  std::sort(normal.begin(), normal.end());
  for (DcmDictEntryListIterator it = dict.repeatingBegin(); it != dict.repeatingEnd(); ++it)
    repeating.push_back(describeDictEntry(**it));
  normal.push_back("-- repeating");
  normal.insert(normal.end(), repeating.begin(), repeating.end());
  return normal;
}
