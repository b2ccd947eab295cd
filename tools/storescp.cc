// storescp: the DICOM receiver. Every received object is written, as it
// arrives, into a staging directory of the data directory and, once whole,
// moved into the directory given with --export-dir-only, so that a file
// appears there whole.
//
//   storescp -od DIR --data-dir DIR [--export-dir-only DIR] [-qq]
//            [--acse-timeout S] [--dimse-timeout S] [--association-limit S]
//            [--max-associations N] PORT
//   storescp --deliver NAME    (the receiver's own step; the directories
//                               come in SCP_STAGING and SCP_TARGET)
//
// The program listens itself and serves each association in a process of
// its own (a fork), so that a slow or broken sender holds only its own
// association. At most --max-associations (default 32) are served at once;
// one more is answered at once with an A-ASSOCIATE-RJ (transient, local
// limit exceeded) and reported on standard error, at most once a minute
// with the count of the others. Each association has time limits: its
// request must arrive within the ACSE time-out, every message (and the
// pause before the next) within the DIMSE time-out, and the whole
// association must end within its limit, however slowly bytes trickle (the
// listening process cuts it). An association's process writes each object
// straight into its file and has an address-space bound, so that its
// memory does not grow with the objects it receives.
//
// An object is received into "<name>.part" and renamed to "<name>" once its
// last fragment is written, before the sender is answered; then it is
// delivered by running this program again (--deliver). So a left-over
// "<name>.part" was never answered and goes, and every other left-over file
// was complete and is delivered.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/datadir.h"
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmnet/dcmtrans.h"
#include "dcmtk/dcmnet/diutil.h"
#include "dcmtk/dcmnet/assoc.h"
#include "dcmtk/dcmnet/dcasccff.h"
#include "dcmtk/dcmnet/dcasccfg.h"
#include "dcmtk/dcmnet/dimse.h"
#include "dcmtk/oflog/oflog.h"

extern char **environ;

namespace {

// What the receiver takes: every transfer syntax that the scrubber and the
// transcoder read, and the object is stored in the syntax it came in (it is
// written as it arrives). Where a sender offers several in one
// presentation context, a compression it offers is taken (the lossless
// ones first) before the uncompressed forms, so that an object that was
// sent compressed stays so. Video (MPEG, HEVC) is refused: it cannot be
// scrubbed, and a refusal leaves the object with its sender. The toolkit
// takes at most 128 presentation contexts from a profile: verification and
// the storage classes below, which leave out the security-screening and
// industrial-testing classes, drafts, retired print and stand-alone curve
// and table objects, radiotherapy plans, records and instructions,
// ophthalmic measurement reports and neurophysiology waveforms.
// (The toolkit keys a profile by its name in capitals.)
constexpr char kProfileKey[] = "RECEIVER";
constexpr char kProfile[] = R"(
[[TransferSyntaxes]]
[Uncompressed]
TransferSyntax1 = LocalEndianExplicit
TransferSyntax2 = OppositeEndianExplicit
TransferSyntax3 = LittleEndianImplicit
[Received]
# JPEG-LS lossless, JPEG 2000 lossless, JPEG lossless SV1 and process 14, RLE
TransferSyntax1 = 1.2.840.10008.1.2.4.80
TransferSyntax2 = 1.2.840.10008.1.2.4.90
TransferSyntax3 = 1.2.840.10008.1.2.4.70
TransferSyntax4 = 1.2.840.10008.1.2.4.57
TransferSyntax5 = 1.2.840.10008.1.2.5
# JPEG baseline, JPEG extended, JPEG-LS near-lossless, JPEG 2000
TransferSyntax6 = 1.2.840.10008.1.2.4.50
TransferSyntax7 = 1.2.840.10008.1.2.4.51
TransferSyntax8 = 1.2.840.10008.1.2.4.81
TransferSyntax9 = 1.2.840.10008.1.2.4.91
# deflated, then the uncompressed ones
TransferSyntax10 = 1.2.840.10008.1.2.1.99
TransferSyntax11 = LocalEndianExplicit
TransferSyntax12 = OppositeEndianExplicit
TransferSyntax13 = LittleEndianImplicit

[[PresentationContexts]]
[Storage]
PresentationContext1 = VerificationSOPClass\Uncompressed
PresentationContext2 = AcquisitionContextSRStorage\Received
PresentationContext3 = AdvancedBlendingPresentationStateStorage\Received
PresentationContext4 = AmbulatoryECGWaveformStorage\Received
PresentationContext5 = ArterialPulseWaveformStorage\Received
PresentationContext6 = BasicStructuredDisplayStorage\Received
PresentationContext7 = BasicTextSRStorage\Received
PresentationContext8 = BasicVoiceAudioWaveformStorage\Received
PresentationContext9 = BlendingSoftcopyPresentationStateStorage\Received
PresentationContext10 = BodyPositionWaveformStorage\Received
PresentationContext11 = BreastProjectionXRayImageStorageForPresentation\Received
PresentationContext12 = BreastProjectionXRayImageStorageForProcessing\Received
PresentationContext13 = BreastTomosynthesisImageStorage\Received
PresentationContext14 = CardiacElectrophysiologyWaveformStorage\Received
PresentationContext15 = ChestCADSRStorage\Received
PresentationContext16 = ColonCADSRStorage\Received
PresentationContext17 = ColorSoftcopyPresentationStateStorage\Received
PresentationContext18 = CompositingPlanarMPRVolumetricPresentationStateStorage\Received
PresentationContext19 = Comprehensive3DSRStorage\Received
PresentationContext20 = ComprehensiveSRStorage\Received
PresentationContext21 = ComputedRadiographyImageStorage\Received
PresentationContext22 = ContentAssessmentResultsStorage\Received
PresentationContext23 = CornealTopographyMapStorage\Received
PresentationContext24 = CTImageStorage\Received
PresentationContext25 = CTPerformedProcedureProtocolStorage\Received
PresentationContext26 = DeformableSpatialRegistrationStorage\Received
PresentationContext27 = DermoscopicPhotographyImageStorage\Received
PresentationContext28 = DigitalIntraOralXRayImageStorageForPresentation\Received
PresentationContext29 = DigitalIntraOralXRayImageStorageForProcessing\Received
PresentationContext30 = DigitalMammographyXRayImageStorageForPresentation\Received
PresentationContext31 = DigitalMammographyXRayImageStorageForProcessing\Received
PresentationContext32 = DigitalXRayImageStorageForPresentation\Received
PresentationContext33 = DigitalXRayImageStorageForProcessing\Received
PresentationContext34 = EncapsulatedCDAStorage\Received
PresentationContext35 = EncapsulatedMTLStorage\Received
PresentationContext36 = EncapsulatedOBJStorage\Received
PresentationContext37 = EncapsulatedPDFStorage\Received
PresentationContext38 = EncapsulatedSTLStorage\Received
PresentationContext39 = EnhancedCTImageStorage\Received
PresentationContext40 = EnhancedMRColorImageStorage\Received
PresentationContext41 = EnhancedMRImageStorage\Received
PresentationContext42 = EnhancedPETImageStorage\Received
PresentationContext43 = EnhancedSRStorage\Received
PresentationContext44 = EnhancedUSVolumeStorage\Received
PresentationContext45 = EnhancedXAImageStorage\Received
PresentationContext46 = EnhancedXRayRadiationDoseSRStorage\Received
PresentationContext47 = EnhancedXRFImageStorage\Received
PresentationContext48 = ExtensibleSRStorage\Received
PresentationContext49 = GeneralAudioWaveformStorage\Received
PresentationContext50 = GeneralECGWaveformStorage\Received
PresentationContext51 = GrayscalePlanarMPRVolumetricPresentationStateStorage\Received
PresentationContext52 = GrayscaleSoftcopyPresentationStateStorage\Received
PresentationContext53 = HemodynamicWaveformStorage\Received
PresentationContext54 = ImplantationPlanSRDocumentStorage\Received
PresentationContext55 = IntravascularOpticalCoherenceTomographyImageStorageForPresentation\Received
PresentationContext56 = IntravascularOpticalCoherenceTomographyImageStorageForProcessing\Received
PresentationContext57 = KeyObjectSelectionDocumentStorage\Received
PresentationContext58 = LegacyConvertedEnhancedCTImageStorage\Received
PresentationContext59 = LegacyConvertedEnhancedMRImageStorage\Received
PresentationContext60 = LegacyConvertedEnhancedPETImageStorage\Received
PresentationContext61 = MammographyCADSRStorage\Received
PresentationContext62 = MicroscopyBulkSimpleAnnotationsStorage\Received
PresentationContext63 = MRImageStorage\Received
PresentationContext64 = MRSpectroscopyStorage\Received
PresentationContext65 = MultichannelRespiratoryWaveformStorage\Received
PresentationContext66 = MultiframeGrayscaleByteSecondaryCaptureImageStorage\Received
PresentationContext67 = MultiframeGrayscaleWordSecondaryCaptureImageStorage\Received
PresentationContext68 = MultiframeSingleBitSecondaryCaptureImageStorage\Received
PresentationContext69 = MultiframeTrueColorSecondaryCaptureImageStorage\Received
PresentationContext70 = MultipleVolumeRenderingVolumetricPresentationStateStorage\Received
PresentationContext71 = NuclearMedicineImageStorage\Received
PresentationContext72 = OphthalmicOpticalCoherenceTomographyBscanVolumeAnalysisStorage\Received
PresentationContext73 = OphthalmicOpticalCoherenceTomographyEnFaceImageStorage\Received
PresentationContext74 = OphthalmicPhotography16BitImageStorage\Received
PresentationContext75 = OphthalmicPhotography8BitImageStorage\Received
PresentationContext76 = OphthalmicThicknessMapStorage\Received
PresentationContext77 = OphthalmicTomographyImageStorage\Received
PresentationContext78 = ParametricMapStorage\Received
PresentationContext79 = PatientRadiationDoseSRStorage\Received
PresentationContext80 = PerformedImagingAgentAdministrationSRStorage\Received
PresentationContext81 = PlannedImagingAgentAdministrationSRStorage\Received
PresentationContext82 = PositronEmissionTomographyImageStorage\Received
PresentationContext83 = ProcedureLogStorage\Received
PresentationContext84 = PseudoColorSoftcopyPresentationStateStorage\Received
PresentationContext85 = RadiopharmaceuticalRadiationDoseSRStorage\Received
PresentationContext86 = RawDataStorage\Received
PresentationContext87 = RealWorldValueMappingStorage\Received
PresentationContext88 = RespiratoryWaveformStorage\Received
PresentationContext89 = RTDoseStorage\Received
PresentationContext90 = RTImageStorage\Received
PresentationContext91 = SecondaryCaptureImageStorage\Received
PresentationContext92 = SegmentationStorage\Received
PresentationContext93 = SegmentedVolumeRenderingVolumetricPresentationStateStorage\Received
PresentationContext94 = SimplifiedAdultEchoSRStorage\Received
PresentationContext95 = SpatialFiducialsStorage\Received
PresentationContext96 = SpatialRegistrationStorage\Received
PresentationContext97 = StereometricRelationshipStorage\Received
PresentationContext98 = SurfaceScanMeshStorage\Received
PresentationContext99 = SurfaceScanPointCloudStorage\Received
PresentationContext100 = SurfaceSegmentationStorage\Received
PresentationContext101 = TractographyResultsStorage\Received
PresentationContext102 = TwelveLeadECGWaveformStorage\Received
PresentationContext103 = UltrasoundImageStorage\Received
PresentationContext104 = UltrasoundMultiframeImageStorage\Received
PresentationContext105 = VideoEndoscopicImageStorage\Received
PresentationContext106 = VideoMicroscopicImageStorage\Received
PresentationContext107 = VideoPhotographicImageStorage\Received
PresentationContext108 = VLEndoscopicImageStorage\Received
PresentationContext109 = VLMicroscopicImageStorage\Received
PresentationContext110 = VLPhotographicImageStorage\Received
PresentationContext111 = VLSlideCoordinatesMicroscopicImageStorage\Received
PresentationContext112 = VLWholeSlideMicroscopyImageStorage\Received
PresentationContext113 = VolumeRenderingVolumetricPresentationStateStorage\Received
PresentationContext114 = WideFieldOphthalmicPhotographyStereographicProjectionImageStorage\Received
PresentationContext115 = WideFieldOphthalmicPhotography3DCoordinatesImageStorage\Received
PresentationContext116 = XAPerformedProcedureProtocolStorage\Received
PresentationContext117 = XAXRFGrayscaleSoftcopyPresentationStateStorage\Received
PresentationContext118 = XRay3DAngiographicImageStorage\Received
PresentationContext119 = XRay3DCraniofacialImageStorage\Received
PresentationContext120 = XRayAngiographicImageStorage\Received
PresentationContext121 = XRayRadiationDoseSRStorage\Received
PresentationContext122 = XRayRadiofluoroscopicImageStorage\Received
PresentationContext123 = RETIRED_NuclearMedicineImageStorage\Received
PresentationContext124 = RETIRED_UltrasoundImageStorage\Received
PresentationContext125 = RETIRED_UltrasoundMultiframeImageStorage\Received
PresentationContext126 = RETIRED_VLImageStorage\Received
PresentationContext127 = RETIRED_VLMultiframeImageStorage\Received
PresentationContext128 = RETIRED_XRayAngiographicBiPlaneImageStorage\Received

[[Profiles]]
[Receiver]
PresentationContexts = Storage
)";

// The address space of an association's process: the program and its
// libraries take some 46 MiB of it, an association under way a few MiB
// more whatever the size of its objects; the rest is room for the largest
// association request (the toolkit reads at most 1 MiB) and commands a
// sender may send. A sender that asks for more ends its own association.
constexpr rlim_t kAssociationMemory = datadir::kReceiverAssociationMemory;
// A sanitizer's shadow memory takes terabytes of address space: a build
// with one (a test build) serves its associations without that bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kBoundAddressSpace = false;
#else
constexpr bool kBoundAddressSpace = true;
#endif
// The largest object file: a sender that sends more is answered "out of
// resources" and its file goes, so that no stream fills the disk.
constexpr rlim_t kObjectBytes = 4ull << 30;

// How long a rejected connection is read (and its request thrown away)
// after the rejection went out, so that closing it does not reset the
// connection before the sender read the rejection; and how many are kept
// at once (the oldest goes first).
constexpr int kDrainSeconds = 5;
constexpr size_t kDrainsMax = 64;
// Rejections are reported at most once in this many seconds.
constexpr int kReportSeconds = 60;

struct Settings {
  std::string od = ".", dataDir, target, staging;
  int port = -1;
  bool quiet = false;
  unsigned acse = 30, dimse = 60, whole = 3600, cap = datadir::kReceiverAssociations;
};

bool plainName(const std::string &name) {
  if (name.empty() || name[0] == '.') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

bool endsWith(const std::string &text, const char *end) {
  const size_t n = strlen(end);
  return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

constexpr char kPartSuffix[] = ".part";

bool writeAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies a file to a new file of the owner's alone (no file may stand at
// that name, and no link is followed).
bool copyFile(const std::string &from, const std::string &to) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  std::vector<char> buffer(1 << 20);
  while (ok) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = writeAll(out, buffer.data(), static_cast<size_t>(n));
  }
  if (out >= 0 && close(out) != 0) ok = false;
  close(in);
  return ok;
}

// Reads up to size bytes (fewer only at the end of the file); -1 on error.
ssize_t readUpTo(int fd, char *data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Whether two files hold the same bytes.
bool sameBytes(const std::string &a, const std::string &b) {
  const int fa = open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int fb = open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> pa(1 << 16), pb(1 << 16);
  for (ssize_t na = 1; same && na > 0;) {
    na = readUpTo(fa, pa.data(), pa.size());
    same = na >= 0 && readUpTo(fb, pb.data(), pb.size()) == na &&
           memcmp(pa.data(), pb.data(), static_cast<size_t>(na)) == 0;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

// Moves one received object from the staging directory into the target
// directory, whole: a rename on one file system, otherwise a copy under a
// hidden name and then a rename.
bool deliver(const std::string &staging, const std::string &target, const std::string &name) {
  if (!plainName(name) || endsWith(name, kPartSuffix)) {
    fputs("storescp: refusing file name\n", stderr);
    return false;
  }
  const std::string from = staging + "/" + name, to = target + "/" + name;
  struct stat st;
  if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  const std::string part = target + "/." + name + kPartSuffix;
  unlink(part.c_str());
  if (!copyFile(from, part) || rename(part.c_str(), to.c_str()) != 0) {
    unlink(part.c_str());
    return false;
  }
  unlink(from.c_str());
  return true;
}

// The plain files of a directory, by name.
std::vector<std::string> filesOf(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    struct stat st;
    if (name != "." && name != ".." && lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      names.push_back(name);
  }
  closedir(d);
  return names;
}

// Files in the staging directory that no process of the receiver will
// deliver any more: at the start, what a stopped run left; while running,
// what an association ended or cut between its reception and its delivery
// left. A file still named "<name>.part" was cut short while it was
// received, before its sender was told it is stored, and goes; any other
// was complete when its sender was answered and goes on to the target
// directory, whatever it holds (the gateway's own checks come after). One
// that was delivered already and only not yet removed here is removed.
void settle(const Settings &s, const std::vector<std::string> &names) {
  for (const std::string &name : names) {
    const std::string path = s.staging + "/" + name;
    if (endsWith(name, kPartSuffix)) {
      unlink(path.c_str());
      continue;
    }
    if (!plainName(name)) continue;
    unlink((s.target + "/." + name + kPartSuffix).c_str());
    if (access((s.target + "/" + name).c_str(), F_OK) == 0 && sameBytes(path, s.target + "/" + name)) {
      unlink(path.c_str());
    } else if (!deliver(s.staging, s.target, name)) {
      fprintf(stderr, "storescp: cannot deliver %s\n", name.c_str());
    }
  }
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------- an association

// The delivery step: this program run again with --deliver, waited for.
// An association cut in the middle of it leaves it to finish.
void runDelivery(const std::string &self, const std::string &name) {
  const pid_t pid = fork();
  if (pid == 0) {
    const char *argv[] = {self.c_str(), "--deliver", name.c_str(), nullptr};
    execve(self.c_str(), const_cast<char **>(argv), environ);
    _exit(127);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fprintf(stderr, "storescp: cannot deliver %s\n", name.c_str());
}

// One C-STORE: the data set goes into "<name>.part" as it arrives (the
// toolkit writes the meta information with the transfer syntax of the
// presentation context, then the bytes as they came); once it is whole the
// file takes its name, and only then is the sender answered.
struct Store {
  std::string part, whole;
  bool kept = false;
};

void storeProgress(void *data, T_DIMSE_StoreProgress *progress, T_DIMSE_C_StoreRQ *, char *, DcmDataset **,
                   T_DIMSE_C_StoreRSP *response, DcmDataset **) {
  Store *store = static_cast<Store *>(data);
  if (progress->state != DIMSE_StoreEnd || response->DimseStatus != STATUS_STORE_Success) return;
  if (rename(store->part.c_str(), store->whole.c_str()) == 0) {
    store->kept = true;
    return;
  }
  fprintf(stderr, "storescp: cannot keep a received object: %s\n", strerror(errno));
  unlink(store->part.c_str());
  response->DimseStatus = STATUS_STORE_Refused_OutOfResources;
}

OFCondition store(T_ASC_Association *assoc, T_DIMSE_C_StoreRQ &request, T_ASC_PresentationContextID context,
                  const Settings &s, const std::string &self) {
  char unique[128];
  // The name holds no byte of the sender's: a prefix from a fixed table and
  // a UID made here (it holds this process's id, so names never meet).
  const std::string name = std::string(dcmSOPClassUIDToModality(request.AffectedSOPClassUID, "UNKNOWN")) + "." +
                           dcmGenerateUniqueIdentifier(unique, SITE_INSTANCE_UID_ROOT);
  Store st;
  st.whole = s.staging + "/" + name;
  st.part = st.whole + kPartSuffix;
  const OFCondition cond = DIMSE_storeProvider(assoc, context, &request, st.part.c_str(), OFTrue, nullptr,
                                               storeProgress, &st, DIMSE_NONBLOCKING, static_cast<int>(s.dimse));
  if (!st.kept) unlink(st.part.c_str());
  // Delivered whether or not the answer reached the sender: it is whole.
  if (st.kept) runDelivery(self, name);
  return cond;
}

// The association's messages until it is released, aborted or fails: C-ECHO
// and C-STORE are served, anything else ends it.
OFCondition serveMessages(T_ASC_Association *assoc, const Settings &s, const std::string &self) {
  OFCondition cond = EC_Normal;
  while (cond.good()) {
    T_DIMSE_Message message;
    T_ASC_PresentationContextID context = 0;
    DcmDataset *detail = nullptr;
    cond = DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, static_cast<int>(s.dimse), &context, &message, &detail);
    delete detail;
    if (cond.bad()) break;
    if (message.CommandField == DIMSE_C_ECHO_RQ)
      cond = DIMSE_sendEchoResponse(assoc, context, &message.msg.CEchoRQ, STATUS_Success, nullptr);
    else if (message.CommandField == DIMSE_C_STORE_RQ)
      cond = store(assoc, message.msg.CStoreRQ, context, s, self);
    else
      cond = DIMSE_BADCOMMANDTYPE;
    // A store answered "out of resources" (its file could not be written)
    // leaves the association to go on.
    if (cond == DIMSE_OUTOFRESOURCES) cond = EC_Normal;
  }
  return cond;
}

// Serves the one association of a connection, as the toolkit's storescp
// does with the receiver's profile: the presentation contexts it proposes
// are taken or refused by the profile (an association without any is still
// accepted, and the sender learns that none fits), a wrong application
// context is rejected.
int serveAssociation(int sock, const Settings &s, const DcmAssociationConfiguration &profile, const std::string &self) {
  const rlimit memory = {kAssociationMemory, kAssociationMemory}, bytes = {kObjectBytes, kObjectBytes};
  if (kBoundAddressSpace) setrlimit(RLIMIT_AS, &memory);
  // A write past the bound fails (instead of ending the process), and the
  // toolkit answers it.
  signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &bytes);
  dcmExternalSocketHandle.set(sock);
  T_ASC_Network *net = nullptr;
  if (ASC_initializeNetwork(NET_ACCEPTOR, s.port, static_cast<int>(s.acse), &net).bad()) return 1;
  T_ASC_Association *assoc = nullptr;
  OFCondition cond = ASC_receiveAssociation(net, &assoc, ASC_DEFAULTMAXPDU, nullptr, nullptr, OFFalse);
  if (cond.good()) cond = profile.evaluateAssociationParameters(kProfileKey, *assoc);
  if (cond.good()) {
    ASC_setAPTitles(assoc->params, nullptr, nullptr, "STORESCP");
    char name[BUFSIZ];
    if (ASC_getApplicationContextName(assoc->params, name, sizeof name).bad() ||
        strcmp(name, UID_StandardApplicationContext) != 0) {
      T_ASC_RejectParameters reject = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                                       ASC_REASON_SU_APPCONTEXTNAMENOTSUPPORTED};
      ASC_rejectAssociation(assoc, &reject);
    } else if (ASC_acknowledgeAssociation(assoc).good()) {
      cond = serveMessages(assoc, s, self);
      if (cond == DUL_PEERREQUESTEDRELEASE)
        ASC_acknowledgeRelease(assoc);
      else if (cond != DUL_PEERABORTEDASSOCIATION)
        ASC_abortAssociation(assoc);
    }
  }
  if (assoc) {
    ASC_dropSCPAssociation(assoc);
    ASC_destroyAssociation(&assoc);
  }
  ASC_dropNetwork(&net);
  return 0;
}

// ---------------------------------------------------------------- the listener

bool number(const char *option, const char *text, unsigned *out) {
  const char *p = text ? text : "";
  bool ok = *p >= '1' && *p <= '9' && strlen(p) <= 7;
  for (const char *c = p; ok && *c; ++c) ok = *c >= '0' && *c <= '9';
  if (!ok) {
    fprintf(stderr, "storescp: %s takes a number of%s\n", option,
            strcmp(option, "--max-associations") == 0 ? " associations" : " seconds");
    return false;
  }
  *out = static_cast<unsigned>(atol(p));
  return true;
}

// 0 when the command line is good; otherwise the exit status.
int parse(int argc, char *argv[], Settings *s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto take = [&](std::string *into) {
      if (!value) return false;
      *into = value;
      ++i;
      return true;
    };
    auto count = [&](unsigned *into) {
      if (!number(a.c_str(), value, into)) return false;
      ++i;
      return true;
    };
    bool ok = true;
    if (a == "-od")
      ok = take(&s->od);
    else if (a == "--data-dir")
      ok = take(&s->dataDir);
    else if (a == "--export-dir-only")
      ok = take(&s->target);
    else if (a == "-qq" || a == "-q")
      s->quiet = true;
    else if (a == "--acse-timeout")
      ok = count(&s->acse);
    else if (a == "--dimse-timeout")
      ok = count(&s->dimse);
    else if (a == "--association-limit")
      ok = count(&s->whole);
    else if (a == "--max-associations")
      ok = count(&s->cap);
    else if (!a.empty() && a[0] == '-') {
      fprintf(stderr, "storescp: unknown option %s\n", a.c_str());
      return 1;
    } else {
      bool digits = !a.empty() && a.size() <= 5;
      for (char c : a) digits = digits && c >= '0' && c <= '9';
      s->port = digits ? atoi(a.c_str()) : -1;
      if (s->port < 1 || s->port > 65535) s->port = -1;
    }
    if (!ok) {
      if (!value) fprintf(stderr, "storescp: %s takes a value\n", a.c_str());
      return 1;
    }
  }
  if (s->port < 0) {
    fputs("storescp: a DICOM port is needed\n", stderr);
    return 1;
  }
  if (s->dataDir.empty()) s->dataDir = s->od;
  // Without a target directory objects stay in the output directory.
  if (s->target.empty()) s->target = s->od;
  s->staging = s->dataDir + "/" + datadir::kReceiverStaging;
  return 0;
}

bool makeDirectories(const std::string &path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string dir = path.substr(0, at);
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The association profile, read by the toolkit from a memory file.
bool loadProfile(DcmAssociationConfiguration *profile) {
  const int fd = memfd_create("receiver-profile", MFD_CLOEXEC);
  if (fd < 0 || !writeAll(fd, kProfile, sizeof kProfile - 1)) return false;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const bool ok = DcmAssociationConfigurationFile::initialize(*profile, path.c_str()).good() &&
                  profile->isValidSCPProfile(kProfileKey);
  close(fd);
  return ok;
}

int listenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The rejection of an association that one more would exceed the cap
// with: an A-ASSOCIATE-RJ, rejected-transient, by the service provider's
// presentation layer, for its local limit.
constexpr unsigned char kRejection[] = {0x03, 0, 0, 0, 0, 4, 0, 2, 3, 2};

class Listener {
 public:
  Listener(const Settings &s, const DcmAssociationConfiguration &profile, const std::string &self)
      : s_(s), profile_(profile), self_(self) {}

  int run(int listenFd) {
    listen_ = listenFd;
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, &unblocked_);
    signals_ = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    // Whatever an association's process leaves running (its delivery,
    // when the association was cut) comes back to this process, so that
    // it knows when nothing else of the receiver runs.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (;;) {
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {signals_, POLLIN, 0}};
      for (const Drain &d : drains_) fds.push_back({d.fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 1000);
      if (fds[1].revents && signalled()) return stop();
      reap();
      // The rejected connections first: accepting may close the oldest.
      for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents) drain(fds[i].fd);
      if (fds[0].revents) acceptAll();
      tick();
    }
  }

 private:
  struct Drain {
    int fd;
    double until;
  };

  // True when the receiver is to end.
  bool signalled() {
    signalfd_siginfo info;
    bool end = false;
    while (read(signals_, &info, sizeof info) == sizeof info) end = end || info.ssi_signo != SIGCHLD;
    return end;
  }

  // Ends every process of the receiver: the associations, and what they
  // started (the whole group gets SIGTERM, which this process ignores).
  int stop() {
    signal(SIGTERM, SIG_IGN);
    kill(0, SIGTERM);
    for (const auto &a : associations_) kill(a.first, SIGKILL);
    return 0;
  }

  void reap() {
    for (;;) {
      const pid_t pid = waitpid(-1, nullptr, WNOHANG);
      if (pid > 0) {
        associations_.erase(pid);
        cut_.erase(pid);
        continue;
      }
      others_ = pid == 0;
      return;
    }
  }

  void acceptAll() {
    for (;;) {
      sockaddr_in peer = {};
      socklen_t length = sizeof peer;
      const int fd = accept4(listen_, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      char address[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
      if (associations_.size() >= s_.cap) {
        reject(fd, address, "as many as --max-associations are served already");
        continue;
      }
      const pid_t pid = fork();
      if (pid == 0) _exit(association(fd));
      if (pid < 0) {
        reject(fd, address, "no process can be started for it");
        continue;
      }
      associations_[pid] = now();
      close(fd);
    }
  }

  // In the association's own process.
  int association(int fd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != front_) return 1;
    close(listen_);
    close(signals_);
    for (const Drain &d : drains_) close(d.fd);
    sigprocmask(SIG_SETMASK, &unblocked_, nullptr);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return serveAssociation(fd, s_, profile_, self_);
  }

  void reject(int fd, const char *address, const char *why) {
    send(fd, kRejection, sizeof kRejection, MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    drains_.push_back({fd, now() + kDrainSeconds});
    if (drains_.size() > kDrainsMax) {
      close(drains_.front().fd);
      drains_.pop_front();
    }
    const double t = now();
    if (t - reported_ >= kReportSeconds) {
      report(t);
      fprintf(stderr, "storescp: association from %s rejected: %s (%u served)\n", address, why,
              static_cast<unsigned>(associations_.size()));
    } else {
      ++unreported_;
    }
  }

  // The rejections not reported yet, in one line.
  void report(double t) {
    if (unreported_ > 0)
      fprintf(stderr, "storescp: %lu more associations rejected in the last %.0f s\n", unreported_, t - reported_);
    unreported_ = 0;
    reported_ = t;
  }

  void drain(int fd) {
    char scrap[4096];
    ssize_t n;
    while ((n = recv(fd, scrap, sizeof scrap, 0)) > 0) {
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) closeDrain(fd);
  }

  void closeDrain(int fd) {
    for (auto d = drains_.begin(); d != drains_.end(); ++d)
      if (d->fd == fd) {
        close(fd);
        drains_.erase(d);
        return;
      }
  }

  void tick() {
    const double t = now();
    while (!drains_.empty() && drains_.front().until <= t) {
      close(drains_.front().fd);
      drains_.pop_front();
    }
    if (unreported_ > 0 && t - reported_ >= kReportSeconds) report(t);
    for (auto &a : associations_)
      if (t - a.second >= s_.whole && cut_.insert(a.first).second) {
        kill(a.first, SIGKILL);
        fprintf(stderr, "storescp: association of process %d cut after its limit of %u seconds\n", a.first, s_.whole);
      }
    // What is in the staging directory while no other process of the
    // receiver runs was left by an association that ended between the
    // answer to a store and its delivery (cut, or crashed), or while it
    // received one: settled as a start would, once for each such state of
    // the directory.
    if (associations_.empty() && !others_) {
      const std::vector<std::string> left = filesOf(s_.staging);
      if (!left.empty() && left != tried_) {
        tried_ = left;
        settle(s_, left);
      }
    }
  }

  const Settings &s_;
  const DcmAssociationConfiguration &profile_;
  const std::string &self_;
  const pid_t front_ = getpid();
  int listen_ = -1, signals_ = -1;
  sigset_t unblocked_;
  std::map<pid_t, double> associations_;
  std::set<pid_t> cut_;
  std::deque<Drain> drains_;
  std::vector<std::string> tried_;
  bool others_ = false;
  double reported_ = -1e9;
  unsigned long unreported_ = 0;
};

}  // namespace

int main(int argc, char *argv[]) {
  // Received objects are patient data: the staging and target directories
  // it makes and every file in them are the owner's alone, however it is
  // started.
  umask(077);
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && strcmp(argv[1], "--deliver") == 0) {
    if (argc != 3) {
      fputs("storescp: --deliver takes one file name\n", stderr);
      return 1;
    }
    const char *staging = getenv("SCP_STAGING"), *target = getenv("SCP_TARGET");
    return staging && target && deliver(staging, target, argv[2]) ? 0 : 1;
  }
  // Nothing its starter left open reaches the associations and deliveries
  // (a delivery keeps what its association holds: the lock below), and no
  // socket of its own takes the place of a standard stream.
  close_range(3, ~0u, 0);
  for (int fd = 0; fd < 3; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return 1;
  Settings s;
  if (const int status = parse(argc, argv, &s)) return status;
  // The receiver and everything it starts form one process group, which
  // ends as a whole with the receiver: started inside another program's
  // group, it leaves that group first.
  if (getpgrp() != getpid()) setsid();
  // The program runs itself for each delivery, under the name it was
  // started by (a path), so that the delivery is the installed one's.
  const std::string self = strchr(argv[0], '/') ? argv[0] : "/proc/self/exe";
  if (!makeDirectories(s.staging) || !makeDirectories(s.target)) {
    fprintf(stderr, "storescp: cannot make %s or %s\n", s.staging.c_str(), s.target.c_str());
    return 1;
  }
  setenv("SCP_STAGING", s.staging.c_str(), 1);
  setenv("SCP_TARGET", s.target.c_str(), 1);

  // Every process of a run holds the staging directory open under a lock: a
  // new run waits until the processes of an earlier one have ended, so that
  // it never settles a file that one of them still writes or delivers, and
  // finds the port free.
  const int held = open(s.staging.c_str(), O_RDONLY | O_DIRECTORY);
  bool locked = false;
  for (int i = 0; held >= 0 && i < 300 && !(locked = flock(held, LOCK_EX | LOCK_NB) == 0); ++i) usleep(100000);
  if (!locked) {
    fprintf(stderr, "storescp: an earlier run still uses %s\n", s.staging.c_str());
    return 1;
  }

  OFLog::configure(s.quiet ? OFLogger::FATAL_LOG_LEVEL : OFLogger::WARN_LOG_LEVEL);
  DcmAssociationConfiguration profile;
  if (!loadProfile(&profile)) {
    fputs("storescp: the association profile does not load\n", stderr);
    return 1;
  }
  // The DIMSE time-out bounds each message and the wait for the next; the
  // socket time-out gets the same value. No name is looked up for a peer.
  dcmDisableGethostbyaddr.set(OFTrue);
  dcmSocketSendTimeout.set(static_cast<Sint32>(s.dimse));
  dcmSocketReceiveTimeout.set(static_cast<Sint32>(s.dimse));
  // The toolkit leaves Nagle's algorithm on unless TCP_NODELAY says
  // otherwise: every response then waits for the sender's delayed
  // acknowledgement, some 40 ms per object received.
  setenv("TCP_NODELAY", "1", 0);

  // Objects that a stopped receiver stored but did not deliver.
  settle(s, filesOf(s.staging));

  const int fd = listenOn(s.port);
  if (fd < 0) {
    fprintf(stderr, "storescp: cannot listen on port %d: %s\n", s.port, strerror(errno));
    return 1;
  }
  Listener listener(s, profile, self);
  return listener.run(fd);
}
