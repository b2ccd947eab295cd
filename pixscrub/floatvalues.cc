/*
 * Notes, while the dump is printed, the exact bits of each floating point value, keyed by the bits
 * that its printed text reads back as, and later patches the rebuilt file from that map. note must
 * see the original elements before restore runs. restore loads the rebuilt file and walks every
 * element at every depth. It swaps each read-back value that maps to exactly one different printed
 * value, puts the kept padding back, and rewrites the file only when something changed.
 */
#include "pixscrub/floatvalues.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "dcmtk/dcmdata/dcvrfd.h"
#include "dcmtk/dcmdata/dcvrfl.h"
#include "dcmtk/ofstd/ofstd.h"

namespace {

// Elements of more values than this (float pixel data, say) are not noted:
// the memory stays small.
constexpr unsigned long kMaxNotedValues = 65536;

// Values are compared by bit pattern, not by ==, so 0.0 and -0.0, or two NaNs with different
// payloads, stay apart as keys.
unsigned long long bitsOf(Float64 value) {
  unsigned long long bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

unsigned int bitsOf(Float32 value) {
  unsigned int bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

// found is true only when exactly one printed value reads back as readBack and it differs from
// readBack. If printed A and B both read back as R, the set holds two and R is returned unchanged;
// a set of just {R} also leaves R.
template <typename Bits>
Bits onlyValue(const std::map<Bits, std::set<Bits>> &values, Bits readBack, bool &found) {
  const auto it = values.find(readBack);
  found = it != values.end() && it->second.size() == 1 && *it->second.begin() != readBack;
  return found ? *it->second.begin() : readBack;
}

}  // namespace

void FloatValueMemory::note(DcmObject &obj) {
  const DcmEVR vr = obj.ident();
  if (vr != EVR_FD && vr != EVR_OD && vr != EVR_FL && vr != EVR_OF) return;
  DcmElement &element = static_cast<DcmElement &>(obj);
  const unsigned long count = element.getVM();
  if (count > kMaxNotedValues) return;
  for (unsigned long i = 0; i < count; i++) {
    OFString text;
    // A value whose text cannot be had ends the noting of this element, so its later values go
    // unnoted and keep whatever the rebuild reads back.
    if (element.getOFString(text, i, OFTrue).bad()) return;
    OFBool read = OFFalse;
    const double back = OFStandard::atof(text.c_str(), &read);
    // Text that does not parse is skipped, since no read-back value can be keyed for it.
    if (!read) continue;
    if (vr == EVR_FD || vr == EVR_OD) {
      Float64 value = 0;
      if (static_cast<DcmFloatingPointDouble &>(element).getFloat64(value, i).bad()) return;
      // The text is read back with the toolkit's own conversion, so the key is the value that the
      // rebuilt file is expected to hold.
      doubles_[bitsOf(static_cast<Float64>(back))].insert(bitsOf(value));
      needed_ = needed_ || bitsOf(static_cast<Float64>(back)) != bitsOf(value);
    } else {
      Float32 value = 0;
      if (static_cast<DcmFloatingPointSingle &>(element).getFloat32(value, i).bad()) return;
      singles_[bitsOf(static_cast<Float32>(back))].insert(bitsOf(value));
      needed_ = needed_ || bitsOf(static_cast<Float32>(back)) != bitsOf(value);
    }
  }
}

void FloatValueMemory::notePadding(DcmItem &dataset) {
  DcmElement *padding = NULL;
  if (dataset.findAndGetElement(DCM_DataSetTrailingPadding, padding, OFFalse, OFTrue /* a copy */).good() &&
      padding != NULL)
    padding_.reset(padding);
}

bool FloatValueMemory::restore(const OFString &path, OFString &error) const {
  // With no value that differs and no padding kept, the rebuilt file needs nothing and is not even
  // loaded.
  if (!needed_ && !padding_) return true;
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).bad()) {
    error += "cannot read the rebuilt file " + path + " to put its floating point values back\n";
    return false;
  }
  bool changed = false;
  DcmStack stack;
  // Depth-first over every object, the items of sequences included, so nested values are restored
  // too.
  while (file.nextObject(stack, OFTrue).good()) {
    DcmObject *obj = stack.top();
    const DcmEVR vr = obj->ident();
    if (vr == EVR_FD || vr == EVR_OD) {
      DcmFloatingPointDouble *element = static_cast<DcmFloatingPointDouble *>(obj);
      for (unsigned long i = 0; i < element->getVM(); i++) {
        Float64 value = 0;
        if (element->getFloat64(value, i).bad()) break;
        bool found = false;
        const unsigned long long bits = onlyValue(doubles_, bitsOf(value), found);
        if (!found) continue;
        memcpy(&value, &bits, sizeof value);
        if (element->putFloat64(value, i).bad()) break;
        changed = true;
      }
    } else if (vr == EVR_FL || vr == EVR_OF) {
      DcmFloatingPointSingle *element = static_cast<DcmFloatingPointSingle *>(obj);
      for (unsigned long i = 0; i < element->getVM(); i++) {
        Float32 value = 0;
        if (element->getFloat32(value, i).bad()) break;
        bool found = false;
        const unsigned int bits = onlyValue(singles_, bitsOf(value), found);
        if (!found) continue;
        memcpy(&value, &bits, sizeof value);
        if (element->putFloat32(value, i).bad()) break;
        changed = true;
      }
    }
  }
  if (padding_) {
    // A clone, because padding_ keeps its ownership and restore is const; with replace set, any
    // padding already in the data set is swapped out. The copy is deleted here only when insert
    // refused it.
    DcmElement *copy = OFstatic_cast(DcmElement *, padding_->clone());
    if (file.getDataset()->insert(copy, OFTrue /* replace */).bad()) {
      delete copy;
      error += "cannot put Data Set Trailing Padding (fffc,fffc) back into the rebuilt file " + path + "\n";
      return false;
    }
    changed = true;
  }
  if (!changed) return true;

  // Written beside the file and renamed over it, with dump2dcm's encoding
  // (its transfer syntax, explicit lengths, no group lengths, padding as it
  // is) and the file's own permissions.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error += "cannot read the rebuilt file " + path + "\n";
    return false;
  }
  const OFString temporary = path + ".floats";
  // Removes a leftover temporary from an earlier run before saving.
  unlink(temporary.c_str());
  const OFCondition saved = file.saveFile(temporary.c_str(), EXS_Unknown, EET_ExplicitLength, EGL_withoutGL,
                                          EPD_noChange, 0, 0, EWM_updateMeta);
  // The mask 07777 keeps only the permission bits, setuid, setgid and sticky included. On any
  // failure the temporary is removed, and the file at path is left as dump2dcm wrote it.
  if (saved.bad() || chmod(temporary.c_str(), st.st_mode & 07777) != 0 ||
      rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    error += "cannot write the rebuilt file " + path + " with its floating point values\n";
    return false;
  }
  return true;
}
