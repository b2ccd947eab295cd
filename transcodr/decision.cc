/*
 * Turns the values an attribute probe read from one file into what the transcoder does with it.
 * probedFileOf gathers the keywords listed in kTranscodeKeywords into a ProbedFile. skipOf picks
 * the first reason to leave the file alone, and decide picks the mode and whether the tools work
 * through files. toolCommands then builds the argument vectors of frameout, img2dcm and dcmodify
 * from that decision. syntaxGroupOf and frameCountOf turn the padded text values into a group and
 * a count that the other functions can rely on.
 */
#include "transcodr/decision.h"

#include <cstdio>
#include <strings.h>

#include "core/base/datadir.h"
#include "core/base/text.h"
#include "platform/paths.h"

// The empty string ends the list for the probe, so it must stay last. Each keyword before it is
// one that probedFileOf reads back by the same name.
const char *const kTranscodeKeywords[] = {"NumberOfFrames",    "MIMETypeOfEncapsulatedDocument",
                                          "Modality",          "SOPInstanceUID",
                                          "TransferSyntaxUID", "ZorvikConsumerFormat",
                                          "ZorvikPixelDataToo", ""};

namespace {

// Exact-match tables searched by among. A UID in none of them falls to SyntaxGroup::kOther, and
// syntaxGroupOf checks the tables in this order.
const char *const kNeverTouched[] = {
    "1.2.840.10008.1.2.4.100", "1.2.840.10008.1.2.4.101", "1.2.840.10008.1.2.4.102", "1.2.840.10008.1.2.4.103",
    "1.2.840.10008.1.2.4.104", "1.2.840.10008.1.2.4.105", "1.2.840.10008.1.2.4.106", "1.2.840.10008.1.2.4.107",
    "1.2.840.10008.1.2.4.108", "1.2.840.10008.1.2.6.1",   "1.2.840.10008.1.2.4.94",  "1.2.840.10008.1.2.4.95",
    "1.2.840.10008.1.2.1.99",
};
const char *const kLossless[] = {
    "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81",
    "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.92", "1.2.840.10008.1.2.4.93",
    "1.2.840.10008.1.2.5",
};
const char *const kUncompressed[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"};

// Compares whole strings, so a UID that is only a prefix of a member never matches. N comes from
// the array itself, so the tables need no end marker.
template <size_t N>
bool among(const std::string &uid, const char *const (&group)[N]) {
  for (const char *member : group)
    if (uid == member) return true;
  return false;
}

// Strips spaces and NUL bytes from both ends, the padding DICOM uses to reach an even length;
// inner spaces stay. A value made only of padding comes back empty.
std::string trimmed(const std::string &text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\0')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\0')) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

SyntaxGroup syntaxGroupOf(const std::string &transferSyntax) {
  const std::string uid = trimmed(transferSyntax);
  if (among(uid, kNeverTouched)) return SyntaxGroup::kNeverTouched;
  if (among(uid, kLossless)) return SyntaxGroup::kLossless;
  if (among(uid, kUncompressed)) return SyntaxGroup::kUncompressed;
  return SyntaxGroup::kOther;
}

int frameCountOf(const std::string &numberOfFrames) {
  const std::string digits = trimmed(numberOfFrames);
  // More than nine digits counts as malformed, so the running value cannot overflow an int;
  // 999999999 is the largest value accepted. Example: " 12 " trims to "12" and gives 12, while
  // "0", "-2" and "3.5" each give 1.
  if (digits.empty() || digits.size() > 9) return 1;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    n = n * 10 + (c - '0');
  }
  return n < 1 ? 1 : n;
}

ProbedFile probedFileOf(KeyValues<char> &attrs, bool trusted) {
  // A missing keyword yields this empty text, so a ProbedFile field is "" whenever the file lacks
  // that value.
  static char none[] = "";
  ProbedFile file;
  file.numberOfFrames = attrs.get("NumberOfFrames", none);
  file.mimeType = attrs.get("MIMETypeOfEncapsulatedDocument", none);
  file.modality = attrs.get("Modality", none);
  file.sopInstanceUid = attrs.get("SOPInstanceUID", none);
  file.transferSyntax = attrs.get("TransferSyntaxUID", none);
  file.consumerFormat = attrs.get("ZorvikConsumerFormat", none);
  file.pixelDataToo = attrs.get("ZorvikPixelDataToo", none);
  file.trusted = trusted;
  return file;
}

Skip skipOf(const TranscodeOptions &options, const ProbedFile &file) {
  // A value's line breaks can forge a mark, a modality or a MIME type in an
  // untrusted dump: those skip nothing then. The transfer syntax holds for
  // every dump, since the run takes an untrusted dump's from the meta header.
  if ((options.skyvarMode() || options.processing) && file.trusted && !file.consumerFormat.empty())
    return Skip::kProcessed;
  // Only a trusted dump's modality counts, and the comparison ignores case, so "sr" skips as well.
  // The order sets the winner: a processed mark beats SR, and SR beats the transfer syntax.
  if (file.trusted && strcasecmp(file.modality.c_str(), "SR") == 0) return Skip::kStructuredReport;
  if (syntaxGroupOf(file.transferSyntax) == SyntaxGroup::kNeverTouched) return Skip::kNeverTouched;
  // A substring search, so "application/pdf" skips, and so does any MIME type that contains "/pdf"
  // or "\pdf".
  if (file.trusted && (findNoCase(file.mimeType.c_str(), "/pdf") || findNoCase(file.mimeType.c_str(), "\\pdf")))
    return Skip::kPdf;
  return Skip::kNone;
}

// kNone yields the empty text, so a verbose print of it prints nothing.
const char *skipMessage(Skip skip) {
  switch (skip) {
    case Skip::kProcessed:
      return "Skyvar/Processing + ZorvikConsumerFormat means this has already been processed; exiting\n";
    case Skip::kStructuredReport: return "SR file - nothing to do \n";
    case Skip::kNeverTouched: return "MPEG/JPIP/etc file - nothing to do \n";
    case Skip::kPdf: return "Pdf file - nothing to do \n";
    case Skip::kNone: break;
  }
  return "";
}

Decision decide(const TranscodeOptions &options, const ProbedFile &file, bool keepUncompressed) {
  Decision d;
  // Precedence: --skyvar beats --skyvar2, which beats --processing; with none of them set the mode
  // is plain.
  d.mode = options.skyvar ? Mode::kSkyvar
           : options.skyvar2 ? Mode::kSkyvar2
           : options.processing ? Mode::kProcessing
                                : Mode::kPlain;
  d.useFiles = options.useFiles;
  const SyntaxGroup group = syntaxGroupOf(file.transferSyntax);
  // Lossless input under --skyvar or --processing forces useFiles on even when the options left it
  // off. This branch comes first, so lossless input never turns into kSkyvar2. Example: --skyvar
  // with keepUncompressed and an uncompressed syntax gives kSkyvar2, with useFiles as the options
  // set it.
  if ((options.skyvar || options.processing) && group == SyntaxGroup::kLossless) {
    d.useFiles = true;
    d.note = "Lossless format deflated\n";
  } else if (options.skyvar && keepUncompressed && group == SyntaxGroup::kUncompressed) {
    d.mode = Mode::kSkyvar2;
    d.note = "Uncompressed;  config says do not optimize uncompressed\n";
  }
  return d;
}

std::string workDirectoryOf(const std::string &input) {
  const size_t slash = input.rfind(platform::kPathSeparator);
  // Splits at the last platform separator: "a/b/c.dcm" gives "a/b", and the bare name "c.dcm"
  // gives ".".
  return slash == std::string::npos ? "." : input.substr(0, slash);
}

ToolCommands toolCommands(const TranscodeOptions &options, const Decision &decision, int frames,
                          bool consumerFormat, const std::string &input, const std::string &output, int pid) {
  using Args = std::vector<std::string>;
  auto add = [](Args &to, const Args &more) { to.insert(to.end(), more.begin(), more.end()); };
  const std::string &p = options.processDir;
  const std::string &d = options.dataDir;
  // Files are used only for multi-frame input: a single frame never gets --use-files, whatever the
  // decision says.
  const bool useFiles = decision.useFiles && frames > 1;
  const bool skyvarTools = decision.mode == Mode::kSkyvar || decision.mode == Mode::kSkyvar2;

  ToolCommands c;
  char image[8192];
  // The image name is formatted from the input's directory, "/", the process id and an extension:
  // mp4 for several frames, jpg for one.
  snprintf(image, sizeof image, datadir::kTranscodeImage, workDirectoryOf(input).c_str(), "/", pid,
           frames > 1 ? "mp4" : "jpg");
  c.image = image;

  // The Skyvar modes name the tools in the process directory; the others
  // by name alone, for the batch's PATH to find.
  c.frameout = {skyvarTools ? platform::joinPath(p.c_str(), "frameout") : "frameout"};
  c.img2dcm = {skyvarTools ? platform::joinPath(p.c_str(), "img2dcm") : "img2dcm"};
  switch (decision.mode) {
    // Both Skyvar modes give frameout --skyvar. Only kSkyvar with multi-frame useFiles adds
    // --use-files to frameout and img2dcm. img2dcm gets --skyvar or --skyvar2 to match the mode.
    case Mode::kSkyvar:
    case Mode::kSkyvar2:
      add(c.frameout, {"--skyvar"});
      if (decision.mode == Mode::kSkyvar && useFiles) add(c.frameout, {"--use-files"});
      add(c.frameout, {"--data-dir", d, "--process-dir", p});
      add(c.img2dcm, {decision.mode == Mode::kSkyvar ? "--skyvar" : "--skyvar2"});
      if (decision.mode == Mode::kSkyvar && useFiles) add(c.img2dcm, {"--use-files"});
      add(c.img2dcm, {"--dict-path", platform::joinPath(d.c_str(), datadir::kDictionary), "--process-dir", p});
      break;
    // Processing mode passes no data or process directory flags, yet img2dcm still runs with
    // --zorvik and --skyvar.
    case Mode::kProcessing:
      if (useFiles) add(c.frameout, {"--use-files"});
      add(c.img2dcm, {"--zorvik", "--skyvar"});
      if (useFiles) add(c.img2dcm, {"--use-files"});
      break;
    case Mode::kPlain:
      add(c.img2dcm, {"--zorvik"});
      break;
  }
  // The default worker number of 0 adds no --worker. The input and image paths go after every
  // flag.
  if (options.worker >= 1) add(c.frameout, {"--worker", std::to_string(options.worker)});
  add(c.frameout, {input, c.image});
  add(c.img2dcm, {"-df", input, c.image, output});

  // Erases the product family's private block, that group's length, the
  // Source Application Entity Title and the meta group length; a file in
  // the consumer format also loses its window.
  c.dcmodify = {"dcmodify", "--no-backup", "--ignore-missing-tags", "-eg", "(0035,CALVIX_PRIVATE)",
                "-e", "(0035,0000)", "-e", "(0002,0016)", "-e", "(0002,0000)"};
  // The extra erasures must go before the output path, which is appended last.
  if (consumerFormat) add(c.dcmodify, {"-e", "(0028,1050)", "-e", "(0028,1051)"});
  add(c.dcmodify, {output});
  return c;
}
