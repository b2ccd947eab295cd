// The image that a data set's pixel data declare, checked against what the
// bytes that carry it can hold, before anything is decoded or allocated for
// it: a few bytes that declare gigabytes are refused. The scrubber and the
// transcoder refuse the same files. Unlike the rest of core this piece
// reads the toolkit's data sets: it is a library of its own
// (edge_declaredsize) that only the programs which link the toolkit take.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"

// An encapsulated image may decode to this much, and this much more per
// byte of its fragments (far beyond what compression reaches).
constexpr unsigned long long kDecodedFloorBytes = 64ULL * 1024 * 1024;
constexpr unsigned long long kDecodedPerFileByte = 1024;

// Number of Frames read as a signed 32-bit integer at the top level; 1 when
// it is missing, unreadable, 0 or less.
Sint32 frameCountOf(DcmDataset &dataset);

// The bytes of the image the data set declares, decoded: rows x columns x
// samples x bytes per sample x frames; 0 when it declares no image (no
// pixel data, rows, columns or bits allocated).
unsigned long long declaredImageBytes(DcmDataset &dataset);

// Whether the image's declared size fits the pixel data it carries: native
// pixel data must hold rows x columns x samples x bits x frames; an
// encapsulated one must have a fragment per frame and may decode to at most
// kDecodedFloorBytes + kDecodedPerFileByte x the bytes of its fragments
// (those the file of fileBytes can hold). false with the reason in problem.
bool declaredSizeFits(DcmDataset &dataset, unsigned long long fileBytes, OFString &problem);
