// reportwire: turns a PDF report into an HL7 result message that carries
// the PDF, base64, in an OBX field of type ED.
//
//   reportwire [-v] [--skyvar] [--data-dir DIR] [--type TEXT]
//              [--process-dir DIR] [--cache-dir DIR] INPUT OUTPUT-DIR
//
// Options come before the two operands, in any order ("--" ends them).
// Both callers in the service use this one form with every option given:
//   the downlink router:  -v --skyvar --data-dir D --type T --process-dir P
//                         --cache-dir C <received file> <HL7 output dir>
//   the EMR writer:       -v --skyvar --data-dir D --type T --process-dir P
//                         --cache-dir C <C>/<key>.pdf <HL7 output dir>
//
// INPUT is a PDF (it begins with "%PDF-") or a DICOM encapsulated PDF, from
// which the toolkit's dcm2pdf takes the PDF (with the dictionary
// <data dir>/dicom.dic when there is one). The message: when the cache
// directory holds "<name of INPUT>.txt" (the EMR writer's message for the
// report), its segments followed by the new OBX; otherwise MSH, PID and OBR
// made from the DICOM input's patient and study (empty for a plain PDF)
// and the OBX. The file "<stem>.report.hl7" (stem: the input's name
// without ".pdf", or the DICOM input's SOP Instance UID, made safe for a
// file name) is created whole in OUTPUT-DIR, never over another file (a
// taken name gets a number). Inputs above 64 MiB are refused, and so are
// DICOM inputs whose sequences nest deeper than the toolkit can be trusted
// to read (core/dicom/dicomnest.h: 128 levels).
//
// --type, --process-dir and --skyvar are taken for the callers' sake; the
// message does not depend on them. -v names the file written (never the
// message). Exit status 0 when the message was written, 1 otherwise.
#include "dcmtk/config/osconfig.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "core/dicom/dicomnest.h"
#include "tools/dicomtool.h"
#include "tools/hl7wire.h"

namespace {

constexpr char kTool[] = "reportwire";
// The largest PDF taken, and the largest message to add it to.
constexpr long long kPdfMax = 64LL << 20;
constexpr long long kMessageMax = 1LL << 20;
constexpr unsigned kDcm2pdfSeconds = 120;

struct Options {
  bool verbose = false;
  std::string dataDir, type, processDir, cacheDir, input, outputDir;
};

int usage() {
  return dicomtool::fail(kTool, "usage: reportwire [-v] [--skyvar] [--data-dir DIR] [--type TEXT] "
                                "[--process-dir DIR] [--cache-dir DIR] INPUT OUTPUT-DIR");
}

bool parse(int argc, char **argv, Options *o) {
  std::vector<std::string> operands;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (optionsEnd || a.empty() || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") optionsEnd = true;
    else if (a == "-v") o->verbose = true;
    else if (a == "--skyvar") continue;
    else if (i + 1 < argc && (a == "--data-dir" || a == "--type" || a == "--process-dir" || a == "--cache-dir")) {
      std::string &target = a == "--data-dir" ? o->dataDir
                            : a == "--type"   ? o->type
                            : a == "--process-dir" ? o->processDir
                                                   : o->cacheDir;
      target = argv[++i];
    } else {
      return false;
    }
  }
  if (operands.size() != 2 || operands[0].empty() || operands[1].empty()) return false;
  o->input = operands[0];
  o->outputDir = operands[1];
  return true;
}

// A plain file's bytes, at most max of them; false for anything else.
bool readFile(const std::string &path, long long max, std::string *out) {
  return max >= 0 && platform::readWholePlainFile(path, static_cast<size_t>(max), out);
}

bool isPdf(const std::string &bytes) { return bytes.compare(0, 5, "%PDF-") == 0; }

std::string baseName(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The PDF of a DICOM encapsulated PDF, through the toolkit's dcm2pdf into a
// directory of this run's own.
bool extractPdf(const Options &o, std::string *pdf) {
  char work[] = "/tmp/reportwire.XXXXXX";
  if (!mkdtemp(work)) return false;
  const std::string out = std::string(work) + "/report.pdf";
  platform::RunLimits limits;
  limits.seconds = kDcm2pdfSeconds;
  limits.fileBytes = static_cast<unsigned long long>(kPdfMax) + 1;
  // A name that begins with '-' would be read as an option.
  const std::string input = o.input[0] == '-' ? "./" + o.input : o.input;
  const int status = platform::runProgram({"/usr/bin/dcm2pdf", "-q", input, out}, "", "", limits);
  const bool ok = status == 0 && readFile(out, kPdfMax, pdf) && isPdf(*pdf);
  platform::removeTree(work);
  return ok;
}

// The EMR writer's message for this report, when it left one: its text
// without the segment ends at its end, and the segment end it uses.
bool cachedMessage(const Options &o, std::string *message, std::string *segmentEnd, std::string *problem) {
  if (o.cacheDir.empty()) return false;
  const std::string path = platform::joinPath(o.cacheDir.c_str(), (baseName(o.input) + ".txt").c_str());
  if (!platform::pathExists(path.c_str())) return false;
  if (!readFile(path, kMessageMax, message)) {
    *problem = "the message " + path + " cannot be read";
    return true;
  }
  *segmentEnd = message->find('\r') != std::string::npos ? "\r" : "\n";
  while (!message->empty() && (message->back() == '\r' || message->back() == '\n')) message->pop_back();
  std::string encoding;
  if (!hl7wire::readEncoding(*message, &encoding)) *problem = "the message " + path + " does not begin with MSH";
  return true;
}

// The number of OBX segments of a message.
int obxCount(const std::string &message) {
  int n = 0;
  for (size_t at = 0; at < message.size();) {
    if (message.compare(at, 4, "OBX|") == 0) ++n;
    const size_t end = message.find_first_of("\r\n", at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o)) return usage();
  struct stat st;
  if (stat(o.outputDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return dicomtool::fail(kTool, "no output directory " + o.outputDir);
  dicomtool::useDataDirDictionary(o.dataDir);

  std::string pdf, stem = baseName(o.input);
  DcmFileFormat file;
  DcmItem *dataset = nullptr;
  if (!readFile(o.input, kPdfMax + (1 << 20), &pdf))
    return dicomtool::fail(kTool, "cannot read " + o.input + " (no regular file, or too large)");
  if (isPdf(pdf)) {
    if (stem.size() > 4 && strcasecmp(stem.c_str() + stem.size() - 4, ".pdf") == 0) stem.resize(stem.size() - 4);
  } else if (dicomtool::isDicomFile(o.input)) {
    // The toolkit's reader would recurse through a deeply nested file until
    // its stack runs out.
    std::string problem;
    if (!dicomnest::check(reinterpret_cast<const unsigned char *>(pdf.data()), pdf.size(), &problem))
      return dicomtool::fail(kTool, "refused " + o.input + ": " + problem);
    if (!dicomtool::load(file, o.input))
      return dicomtool::fail(kTool, o.input + " is neither a PDF nor a DICOM encapsulated PDF");
    dataset = file.getDataset();
    OFString uid;
    if (dataset->findAndGetOFString(DCM_SOPInstanceUID, uid).good() && !uid.empty()) stem = uid.c_str();
    if (!extractPdf(o, &pdf)) return dicomtool::fail(kTool, o.input + " holds no encapsulated PDF");
  } else {
    return dicomtool::fail(kTool, o.input + " is neither a PDF nor a DICOM encapsulated PDF");
  }

  std::string message, segmentEnd = "\r", problem;
  if (!cachedMessage(o, &message, &segmentEnd, &problem)) {
    message = hl7wire::resultHeader(dataset, "PDF^Report");
    message.pop_back();  // its last segment end; the OBX brings its own
  }
  if (!problem.empty()) return dicomtool::fail(kTool, problem);
  std::string encoding;
  hl7wire::readEncoding(message, &encoding);
  const std::string base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  if (encoding.find_first_of(base64Alphabet) != std::string::npos)
    return dicomtool::fail(kTool, "the message's encoding characters would break the base64 text");

  char *encoded = base64Encode(pdf.data(), pdf.size());
  const std::string c(1, encoding[0]), f = "|";
  message += segmentEnd + "OBX" + f + std::to_string(obxCount(message) + 1) + f + "ED" + f + "PDF" + c + "Report" + f +
             f + c + "AP" + c + "PDF" + c + "Base64" + c + encoded + f + f + f + f + f + f + "F" + segmentEnd;
  if (!pdf.empty()) free(encoded);

  const std::string written = hl7wire::writeMessage(o.outputDir, stem, ".report.hl7", message, &problem);
  if (written.empty()) return dicomtool::fail(kTool, "cannot write into " + o.outputDir + ": " + problem);
  if (o.verbose) fprintf(stderr, "reportwire: wrote %s (%zu bytes of PDF)\n", written.c_str(), pdf.size());
  return 0;
}
