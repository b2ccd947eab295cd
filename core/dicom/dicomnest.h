// How deeply a DICOM file's sequences nest, found before the toolkit reads
// it. The toolkit's reader recurses once per sequence level and runs out of
// stack on a file nested some thousands deep; this look is bounded (no
// recursion, every length checked against the bytes there are, linear in
// the size) and follows the framing the toolkit's reader follows.
//
// It reads the preamble and "DICM" when present, the file meta header
// (explicit VR little endian, as the standard has it), and the data set in
// the transfer syntax that the meta header names: implicit or explicit VR
// little endian, explicit VR big endian, or deflated (inflated here, at most
// kInflatedMax bytes of it). Any other transfer syntax, or none, is read in
// each of the four plain encodings: the toolkit reads the others it knows
// as explicit VR little endian, and guesses among the four for the rest. Sequences (SQ; UN and unknown VRs of undefined length,
// which hold implicit VR items), items and their delimiters are followed with
// defined and undefined lengths; encapsulated fragments are skipped. In
// implicit VR, where only the dictionary tells a sequence, a value that
// begins with an item or sequence delimiter tag is taken for one.
//
// A file that is only malformed is left to the toolkit: where the toolkit's
// reader stops at a fault (a value past the end of the file, a non-item in
// a sequence, a value longer than its item, ...), this look stops too, since
// nothing after the fault is read. It refuses a file whose sequences nest
// deeper than kDepthMax, a meta header it cannot read as the toolkit would,
// an implicit VR value whose reading as a sequence would end elsewhere than
// the value (the toolkit might read either), a data set that inflates beyond
// kInflatedMax, and files of 4 GiB or more (the toolkit's item lengths
// count in 32 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dicomnest {

// Sequence levels taken. Real structured reports nest some tens deep; the
// toolkit's reader has stack for some thousands.
constexpr int kDepthMax = 128;
// The most that a deflated data set may inflate to.
constexpr size_t kInflatedMax = size_t{256} << 20;

// What refuses a file.
enum class Strictness {
  // Whatever this look cannot vouch for (the report converters, which read
  // a received file whole).
  kRefuseUnclear,
  // Only sequences seen to nest too deep. What the look cannot follow (a
  // structure that may be read two ways, a meta header of another form, a
  // data set that inflates too far, a file of 4 GiB) is left to the reader:
  // the scrubber and the attribute probe read every received file, real
  // files among them whose implicit VR structure only the dictionary tells,
  // and a reader that ran out of stack would fail its run all the same.
  kDepthOnly,
};

// true when the toolkit may read the whole file's bytes; otherwise false and
// what is wrong, as "its sequences nest deeper than 128 levels" and the like.
// With kDepthOnly, false only for sequences that nest too deep (problem may
// be set all the same).
bool check(const unsigned char *data, size_t size, std::string *problem,
           Strictness strictness = Strictness::kRefuseUnclear);

// The same for the regular file at path (its bytes mapped, not copied);
// false too when it is no regular file, and when it cannot be opened
// (kRefuseUnclear; with kDepthOnly that is left to the reader).
bool checkFile(const std::string &path, std::string *problem, Strictness strictness = Strictness::kRefuseUnclear);

// ---- Where a data set ends ----
//
// A reader may end a data set before the file's bytes end: the toolkit's
// reader ends it at a stray item delimiter without an error, and reads a
// deflated data set only as far as its stream inflates. What the bytes hold
// past that end is lost to every reading of the file.

// The fewest bytes that an element with a value takes: an 8-byte header
// and a value of even length.
constexpr size_t kValueElementMin = 10;

// Whether bytes after the end of a data set hold nothing that can be lost:
// fewer than an element with a value takes (a writer's checksum after a
// deflate stream, a stray byte), or zero bytes only (padding).
bool holdsNoElement(const unsigned char *data, size_t size);
// The same for the regular file at path from offset on (false when it
// cannot be read there).
bool fileHoldsNoElementFrom(const std::string &path, uint64_t offset);

// Whether the raw deflate stream of a deflated data set (data, from its
// first byte) inflates whole: its last block ends it within kInflatedMax
// inflated bytes (counted, not kept), and what follows it holds no element
// (holdsNoElement). Otherwise false and why: a stream that breaks off in a
// fault (a zlib header or a preset dictionary in place of raw deflate,
// damaged data), one whose bytes end before its last block, one that
// inflates beyond kInflatedMax, and bytes past its end.
bool deflatedStreamEnds(const unsigned char *data, size_t size, std::string *problem);
// The same for the bytes of the regular file at path from offset on (where
// its meta header ends).
bool deflatedStreamEndsInFile(const std::string &path, uint64_t offset, std::string *problem);

}  // namespace dicomnest
