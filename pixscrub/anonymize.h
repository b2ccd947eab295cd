// De-identification of one data set by the de-identification table, and
// the processed marks that other programs test.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcitem.h"
#include "dcmtk/dcmdata/dctag.h"
#include "dcmtk/ofstd/ofvector.h"

// The processed marks.
constexpr const char kSkyvarModelMark[] = "CALVIX SKYVAR";
constexpr const char kIdentityRemovedMark[] = "YES";
constexpr const char kDeidentificationMethod[] =
    "Application Level Confidentiality Profile (for Clinical Trials) + Clean Pixel Data Option + Clean "
    "Structured Content Option by Calvix";
// The method texts of the skyvar mark's files that the text above does not
// describe (non-strict mode, or a pseudonym): an object whose identity is
// marked removed names its method. Neither holds the family word, so that
// a file stays recognised as processed the way it was (by the model mark).
constexpr const char kNonStrictMethod[] = "De-identified, UIDs and most dates kept";
constexpr const char kPseudonymMethod[] = "De-identified under a pseudonym";

// Removes or replaces, in place, what identifies the patient, the staff,
// the institution and the devices. frames is 0 when the caller does no
// pixel work, else the number of frames (at least 1). pseudonym may be
// null or empty.
void anonymizeDataset(DcmDataset *dataset, bool modelMark, Sint32 frames, bool strict, const char *pseudonym);

// Whether group is one of the retired pixel groups 7F00-7FFE (the even
// ones, 7FE0 aside), whose Variable Pixel Data (gggg,0010) holds pixels.
// The de-identification removes every element of them, at every depth.
bool isRetiredPixelGroup(Uint16 group);
// Whether key names an element that holds pixels: Pixel Data, Float Pixel
// Data, Double Float Pixel Data, or a retired Variable Pixel Data. The
// de-identification removes every sequence that holds one at any depth.
bool holdsPixels(const DcmTagKey &key);

// The element number (0x0010..0x00FF) of the creator element of group
// that holds creator, or the first block at or after startBlock (and not
// below 0x10) that no creator element occupies. Creator elements inside
// sequence items count; where one tag stands at several depths, the first
// in the toolkit's search order is read. When every block from startBlock
// to 0xFF is taken by other creators the result is kNoPrivateBlock, which
// names no block.
Uint16 findPrivateCreatorBlock(DcmItem *item, Uint16 group, const char *creator, Uint8 startBlock);
Uint16 makePrivateElement(Uint8 block, Uint8 offset);
constexpr Uint16 kNoPrivateBlock = 0x0100;

// ---- The de-identification table (exposed for tests) ----

// Replacement text of the rows that derive a new UID.
constexpr const char kGenerateUid[] = "__GENUID__";

struct AnonymizeRow {
  // Group and element; the rows of a private creator also carry its text.
  DcmTag tag;
  // "" deletes the attribute, kGenerateUid derives a new UID, anything else
  // becomes the value: at every depth, where the attribute holds a value.
  const char *replacement;
  // 1: applied in both modes; 0: in strict mode only.
  Uint8 flag;
  // Rows of a private creator: the block found for it in the data set
  // (kNoPrivateBlock when none is free: the tag's element is then 0 and the
  // row acts only where an item holds the creator). 0 for every other row.
  Uint16 block;
  // Rows of a private creator: the offset in the block, or -1 for the
  // creator element itself.
  Sint16 privateOffset;
};

// The tags that a standard row acts on: its own, and for a row of the
// curve or overlay group (5000 or 6000) the same element in every even
// group of that repeating range (5000-501E, 6000-601E): a second overlay
// or curve holds what the first one may hold.
OFVector<DcmTagKey> rowTags(const AnonymizeRow &row);

// What a UID or replacement row gives one occurrence of its attribute that
// holds value, at whatever depth it stands: true with the new value in
// result, false when the row leaves it (a deletion row, a row that does not
// apply in the mode, an empty value). New UIDs derive from the patient and
// study values at the top level of dataset as they are when called.
bool replacementValue(DcmItem *dataset, const AnonymizeRow &row, const OFString &value, bool strict,
                      OFString &result);

// The 266 rows in table order, the private rows built from the blocks that
// findPrivateCreatorBlock finds in item. anonymizeDataset applies the
// private rows item by item: in each item to the blocks whose creator
// element there holds the row's creator, else to the row's block when no
// other creator holds it in that item.
OFVector<AnonymizeRow> buildAnonymizeTable(DcmItem *item);
