/*
 * Writes the derivation record into the output's data set, then restores source attributes that
 * the write back rewrote. updateDerivationAttributes sets the frame count, the description, Image
 * Type and optionally a new SOP Instance UID. keepSourceAttributes then copies the spacing
 * attributes back from the source.
 */
#include "pixscrub/derivation.h"

#include <cstdio>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcelem.h"
#include "dcmtk/dcmdata/dcuid.h"

void updateDerivationAttributes(DcmDataset &dataset, Sint32 frames, const OFString &derivationText,
                                bool newSopInstanceUid) {
  // The write back set the batch's own frame count.
  if (frames >= 2) {
    char number[16];
    // Frame counts below two keep what the write back set.
    snprintf(number, sizeof number, "%ld", static_cast<long>(frames));
    dataset.putAndInsertString(DCM_NumberOfFrames, number);
  }

  if (!derivationText.empty()) {
    OFString text = derivationText;
    if (dataset.tagExists(DCM_DerivationDescription)) {
      OFString old;
      dataset.findAndGetOFStringArray(DCM_DerivationDescription, old);
      text += " [" + old + "]";
      // For example, a 1100-character text becomes its first 1020 characters plus "...]", exactly
      // 1024, with the closing bracket kept.
      if (text.length() > kDerivationDescriptionMax) text = text.substr(0, kDerivationDescriptionMax - 4) + "...]";
    }
    dataset.putAndInsertString(DCM_DerivationDescription, text.c_str());
  }

  // Only the first value changes: SECONDARY\PRIMARY\AXIAL becomes
  // DERIVED\PRIMARY\AXIAL.
  OFString imageType = "DERIVED";
  OFString old;
  if (dataset.findAndGetOFStringArray(DCM_ImageType, old).good()) {
    const size_t backslash = old.find('\\');
    // A single value without a backslash, such as ORIGINAL, becomes just DERIVED.
    if (backslash != OFString_npos) imageType += old.substr(backslash);
  }
  dataset.putAndInsertString(DCM_ImageType, imageType.c_str());

  if (newSopInstanceUid) {
    OFString sopClass, sopInstance;
    // Both old UIDs are read before the new one overwrites SOP Instance UID; when either is
    // missing or empty, any existing Source Image Sequence stays untouched.
    if (dataset.findAndGetOFString(DCM_SOPClassUID, sopClass).good() && !sopClass.empty() &&
        dataset.findAndGetOFString(DCM_SOPInstanceUID, sopInstance).good() && !sopInstance.empty()) {
      // Deleting first leaves exactly one item, which names the source.
      dataset.findAndDeleteElement(DCM_SourceImageSequence);
      DcmItem *item = NULL;
      if (dataset.findOrCreateSequenceItem(DCM_SourceImageSequence, item, 0).good() && item != NULL) {
        item->putAndInsertString(DCM_SOPClassUID, sopClass.c_str());
        item->putAndInsertString(DCM_SOPInstanceUID, sopInstance.c_str());
      }
    }
    char uid[100];
    dataset.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
  }
}

void keepSourceAttributes(DcmDataset &dataset, DcmDataset &source, bool scaled, Sint32 frames) {
  if (!scaled) {
    static const DcmTagKey geometry[] = {DCM_PixelSpacing, DCM_ImagerPixelSpacing, DCM_NominalScannedPixelSpacing,
                                         DCM_PixelAspectRatio};
    for (const DcmTagKey &key : geometry) {
      DcmElement *kept = NULL;
      // The element is found as a copy, so a failed insert deletes that copy here; a tag the
      // source lacks is removed from the output.
      if (source.findAndGetElement(key, kept, OFFalse, OFTrue).good() && kept != NULL) {
        if (dataset.insert(kept, OFTrue).bad()) delete kept;
      } else {
        dataset.findAndDeleteElement(key, OFFalse, OFFalse);
      }
    }
  }
  if (frames <= 1 && !source.tagExists(DCM_NumberOfFrames, OFFalse))
    dataset.findAndDeleteElement(DCM_NumberOfFrames, OFFalse, OFFalse);
}
