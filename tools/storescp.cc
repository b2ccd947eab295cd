// storescp: the DICOM receiver. Every received object is written, as it
// arrives, into a staging directory of the data directory and, once whole
// and flushed to the disk, moved into the directory given with
// --export-dir-only, so that a file appears there whole.
//
//   storescp -od DIR --data-dir DIR [--export-dir-only DIR] [-qq]
//            [--acse-timeout S] [--dimse-timeout S] [--association-limit S]
//            [--max-associations N] [--max-object-kib N] PORT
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
// A sender hears Success only for an object that is whole on the disk: it
// is received into "<name>.<process id>.part", every byte that arrived is
// written (checked write by write and against the file's size), the file
// and then the staging directory are flushed, and it is renamed to
// "<name>". Anything less, or an object past --max-object-kib (default 4
// GiB), is answered "out of resources" and its file goes. After the answer
// the association's process moves the object into the target directory (a
// rename, or across file systems the system's one move: a copy under the
// platform's temporary name, which every reader of those directories
// passes by). An object it cannot move stays in the staging directory and
// is tried again by the receiver's delivering process, every second and
// after every delivery, however long the target stays unusable: it is
// acknowledged and never deleted. When an association's process ends
// without finishing (cut at its limits, killed), the listener removes its
// ".part" and the temporary copies that hold its process id at once.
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
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/datadir.h"
#include "platform/beneath.h"
#include "platform/filemove.h"
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcostrma.h"
#include "dcmtk/dcmdata/dcostrmf.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmnet/dcmtrans.h"
#include "dcmtk/dcmnet/diutil.h"
#include "dcmtk/dcmnet/assoc.h"
#include "dcmtk/dcmnet/dcasccff.h"
#include "dcmtk/dcmnet/dcasccfg.h"
#include "dcmtk/dcmnet/dimse.h"
#include "dcmtk/oflog/oflog.h"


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
// The largest object file, in KiB: a sender that sends more is answered
// "out of resources" and its file goes, so that no stream fills the disk.
constexpr unsigned kObjectKib = 4u << 20;
// A move across file systems first sees this much room beyond the object
// in the target, so that a full target costs no copy.
constexpr unsigned long long kMoveSlack = 1ull << 20;

// How long a rejected connection is read (and its request thrown away)
// after the rejection went out, so that closing it does not reset the
// connection before the sender read the rejection; and how many are kept
// at once (the oldest goes first).
constexpr int kDrainSeconds = 5;
constexpr size_t kDrainsMax = 64;
// Rejections are reported at most once in this many seconds.
constexpr int kReportSeconds = 60;
// The delivering process looks at the staging directory this often while
// objects wait there, and at least this often otherwise (in ms); a move
// that failed after copying waits up to kRetryMaxSeconds before the next.
constexpr int kRetryMs = 1000;
constexpr int kLookMs = 2000;
constexpr double kRetryMaxSeconds = 32;

struct Settings {
  std::string od = ".", dataDir, target, staging;
  int port = -1;
  bool quiet = false;
  unsigned acse = 30, dimse = 60, whole = 3600, cap = datadir::kReceiverAssociations, objectKib = kObjectKib;
  unsigned long long objectBytes() const { return static_cast<unsigned long long>(objectKib) << 10; }
};

// The directories every process of the receiver works in, open once (the
// target without following a link on its way: another account may own
// the way to an export directory), and the delivering process's doorbell.
struct Places {
  int staging = -1, target = -1;
  int bell = -1;  // write end: a byte tells the delivering process to look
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

// The name an object is received under: its own, the receiving process's
// id and ".part".
std::string partName(const std::string &name, pid_t pid) {
  return name + "." + std::to_string(static_cast<long>(pid)) + kPartSuffix;
}

// Whether name is a ".part" of the process pid.
bool partOf(const std::string &name, pid_t pid) {
  const std::string tail = "." + std::to_string(static_cast<long>(pid)) + kPartSuffix;
  return name.size() > tail.size() && endsWith(name, tail.c_str());
}

// Whether name is the temporary copy of a move made by the process pid.
bool moveTemporaryOf(const std::string &name, pid_t pid) {
  const std::string head = std::string(platform::kMoveTemporaryPrefix) + std::to_string(static_cast<long>(pid)) + ".";
  return platform::isMoveTemporary(name.c_str()) && name.compare(0, head.size(), head) == 0;
}

bool writeAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads up to size bytes at offset (fewer only at the end); -1 on error.
ssize_t readUpTo(int fd, char *data, size_t size, off_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, data + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Whether two open files hold the same bytes.
bool sameBytes(int fa, int fb) {
  std::vector<char> pa(1 << 16), pb(1 << 16);
  off_t at = 0;
  for (ssize_t na = 1; na > 0; at += na) {
    na = readUpTo(fa, pa.data(), pa.size(), at);
    if (na < 0 || readUpTo(fb, pb.data(), pb.size(), at) != na ||
        memcmp(pa.data(), pb.data(), static_cast<size_t>(na)) != 0)
      return false;
  }
  return true;
}

// The plain files of the directory open as dirFd, by name.
std::vector<std::string> filesOf(int dirFd) {
  std::vector<std::string> names;
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return names;
  }
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    struct stat st;
    if (name != "." && name != ".." && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      names.push_back(name);
  }
  closedir(d);
  return names;
}

// What a process of the receiver that ended unfinished left: its ".part"
// in the staging directory and its temporary copies in the target.
void removeLeftOf(const Places &p, pid_t pid) {
  for (const std::string &name : filesOf(p.staging))
    if (partOf(name, pid)) unlinkat(p.staging, name.c_str(), 0);
  for (const std::string &name : filesOf(p.target))
    if (moveTemporaryOf(name, pid)) unlinkat(p.target, name.c_str(), 0);
}

// Rings the delivering process's bell: 'S' when an object may wait in the
// staging directory, 'D' when one was delivered (the target takes objects
// again). Never blocks: a full pipe has rung already.
void ring(const Places &p, char why) {
  if (p.bell < 0) return;
  const ssize_t n = write(p.bell, &why, 1);
  static_cast<void>(n);
}

// Moves the object name from the staging directory into the target: a
// rename on one file system, otherwise the system's one move (a copy under
// its temporary name, flushed, renamed) once the target has room for it.
// The caller holds the object's lock. 0, or an error number; the object
// is then where it was, and *copied says whether a copy was tried.
int deliver(const Places &p, const std::string &name, bool *copied = nullptr) {
  if (copied) *copied = false;
  if (renameat2(p.staging, name.c_str(), p.target, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err == EXDEV) {
    struct stat st;
    struct statvfs room;
    if (fstatat(p.staging, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (fstatvfs(p.target, &room) == 0 && static_cast<unsigned long long>(room.f_bavail) * room.f_frsize <
                                              static_cast<unsigned long long>(st.st_size) + kMoveSlack)
      return ENOSPC;
    if (copied) *copied = true;
    err = platform::moveFileAt(p.staging, name.c_str(), p.target, name.c_str(), false);
  }
  // A file system without the flag: the system's move tests the name.
  if (err == EINVAL || err == ENOSYS) err = platform::moveFileAt(p.staging, name.c_str(), p.target, name.c_str(), false);
  if (err != EEXIST) return err;
  // A move whose copy reached the target before a stop kept it from
  // removing its source: the same bytes there mean it is delivered.
  const int a = openat(p.staging, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int b = openat(p.target, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool same = a >= 0 && b >= 0 && sameBytes(a, b);
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  if (!same) return EEXIST;
  unlinkat(p.staging, name.c_str(), 0);
  return 0;
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------- the delivering process

// Delivers what waits in the staging directory: an object whose process
// could not move it (its target full, unusable or gone for the moment) or
// that was left by a process that ended between its answer and its move,
// and at the start what a stopped run left. Each waiting object is told
// once on standard error, and again when it is delivered; none is ever
// deleted. An object is moved by one process at a time: whoever moves it
// holds its lock (an association's process from the object's creation).
class Deliverer {
 public:
  Deliverer(const Places &p, int doorbell) : p_(p), doorbell_(doorbell) { p_.bell = -1; }

  int run() {
    look();
    for (;;) {
      pollfd fd = {doorbell_, POLLIN, 0};
      const int timeout = waiting_.empty() ? kLookMs : kRetryMs;
      const int n = poll(&fd, 1, timeout);
      bool lookNow = n == 0 || !waiting_.empty(), delivered = false;
      if (n > 0) {
        char bells[64];
        ssize_t got;
        while ((got = read(doorbell_, bells, sizeof bells)) > 0)
          for (ssize_t i = 0; i < got; ++i) {
            lookNow = lookNow || bells[i] == 'S';
            delivered = delivered || bells[i] == 'D';
          }
        if (got == 0) return 0;  // the listener is gone
      }
      // A delivery elsewhere: the target takes objects again.
      if (delivered)
        for (auto &w : waiting_) w.second.notBefore = 0;
      if (lookNow) look();
    }
  }

 private:
  struct Waiting {
    double notBefore = 0, pause = 1;
  };

  void look() {
    const double t = now();
    std::map<std::string, Waiting> still;
    for (const std::string &name : filesOf(p_.staging)) {
      if (endsWith(name, kPartSuffix) || !plainName(name)) continue;
      auto was = waiting_.find(name);
      if (was != waiting_.end() && was->second.notBefore > t) {
        still[name] = was->second;
        continue;
      }
      const int fd = openat(p_.staging, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat named, open;
      // Locked: its own process still works on it.
      if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &open) != 0 ||
          fstatat(p_.staging, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != open.st_ino ||
          named.st_dev != open.st_dev) {
        close(fd);
        continue;
      }
      bool copied = false;
      const int err = deliver(p_, name, &copied);
      close(fd);
      if (err == 0) {
        if (told_.erase(name)) fprintf(stderr, "storescp: %s delivered\n", name.c_str());
        continue;
      }
      if (err == ENOENT) continue;  // moved meanwhile
      Waiting w = was != waiting_.end() ? was->second : Waiting();
      // Only a move that copied waits longer each time.
      if (copied) w.pause = std::min(w.pause * 2, kRetryMaxSeconds);
      w.notBefore = copied ? t + w.pause : 0;
      still[name] = w;
      if (told_.insert(name).second)
        fprintf(stderr, "storescp: %s cannot be delivered yet (%s); it is kept and tried again\n", name.c_str(),
                strerror(err));
    }
    waiting_.swap(still);
  }

  Places p_;
  const int doorbell_;
  std::map<std::string, Waiting> waiting_;
  std::set<std::string> told_;
};

// ---------------------------------------------------------------- an association

// Where a received data set goes: straight into its file, write by write.
// The first failed write (or the object's bound) is kept and nothing more
// is written, yet every byte is still taken, so that the association
// stays in step and the sender hears the answer.
class ObjectSink : public DcmConsumer {
 public:
  ObjectSink(int fd, unsigned long long room) : fd_(fd), room_(room) {
    if (fd_ < 0) error_ = "its file cannot be made";
  }
  OFBool good() const override { return OFTrue; }
  OFCondition status() const override { return EC_Normal; }
  OFBool isFlushed() const override { return OFTrue; }
  offile_off_t avail() const override { return 1 << 30; }
  void flush() override {}
  offile_off_t write(const void *buf, offile_off_t length) override {
    const unsigned long long n = static_cast<unsigned long long>(length);
    received_ += n;
    if (error_) return length;
    if (received_ > room_)
      error_ = "it is larger than --max-object-kib";
    else if (!writeAll(fd_, static_cast<const char *>(buf), static_cast<size_t>(n)))
      error_ = errno == ENOSPC || errno == EDQUOT ? "the disk is full" : errno == EFBIG ? "it is too large"
                                                                                         : "a write failed";
    return length;
  }
  const char *error() const { return error_; }
  unsigned long long received() const { return received_; }

 private:
  const int fd_;
  const unsigned long long room_;
  unsigned long long received_ = 0;
  const char *error_ = nullptr;
};

class SinkStream : public DcmOutputStream {
 public:
  explicit SinkStream(ObjectSink *sink) : DcmOutputStream(sink) {}
};

// What an association tells on standard error: the first object it could
// not keep, and how many more at its end.
struct Refusals {
  unsigned long more = 0;
  void tell(const char *why) {
    if (more++ == 0) fprintf(stderr, "storescp: a received object is not kept: %s; answered out of resources\n", why);
  }
  ~Refusals() {
    if (more > 1) fprintf(stderr, "storescp: %lu more objects of the association were not kept\n", more - 1);
  }
};

// The meta information of the object into its new file, written by the
// toolkit from the request and the presentation context; the file's size
// afterwards, or -1 when it was not written whole.
long long writeMetaInformation(const std::string &path, const T_DIMSE_C_StoreRQ &request, T_ASC_Association *assoc,
                               T_ASC_PresentationContextID context) {
  DcmOutputFileStream *stream = nullptr;
  if (DIMSE_createFilestream(OFFilename(path.c_str()), &request, assoc, context, OFTrue, &stream).bad() || !stream)
    return -1;
  const bool good = stream->good();
  const long long bytes = static_cast<long long>(stream->tell());
  delete stream;
  return good ? bytes : -1;
}

// One C-STORE. The data set goes into "<name>.<pid>.part" as it arrives
// (after the meta information, with the transfer syntax of the
// presentation context, the bytes as they came); once every byte is on
// the disk the file takes its name, and only then is the sender answered
// Success. Then the object is moved into the target.
OFCondition store(T_ASC_Association *assoc, T_DIMSE_C_StoreRQ &request, T_ASC_PresentationContextID context,
                  const Settings &s, const Places &p, Refusals &refusals) {
  char unique[128];
  // The name holds no byte of the sender's: a prefix from a fixed table and
  // a UID made here (it holds this process's id, so names never meet).
  const std::string name = std::string(dcmSOPClassUIDToModality(request.AffectedSOPClassUID, "UNKNOWN")) + "." +
                           dcmGenerateUniqueIdentifier(unique, SITE_INSTANCE_UID_ROOT);
  const std::string part = partName(name, getpid()), partPath = s.staging + "/" + part;
  const long long meta = writeMetaInformation(partPath, request, assoc, context);
  int fd = -1;
  if (meta >= 0) {
    fd = openat(p.staging, part.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // Locked from here until its move was tried: the delivering process
    // leaves it alone meanwhile.
    if (fd >= 0 && (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != meta)) {
      close(fd);
      fd = -1;
    }
  }
  const unsigned long long metaBytes = static_cast<unsigned long long>(meta > 0 ? meta : 0);
  ObjectSink sink(fd, metaBytes < s.objectBytes() ? s.objectBytes() - metaBytes : 0);
  SinkStream stream(&sink);
  T_ASC_PresentationContextID dataContext = 0;
  OFCondition cond = DIMSE_receiveDataSetInFile(assoc, DIMSE_NONBLOCKING, static_cast<int>(s.dimse), &dataContext,
                                                &stream, nullptr, nullptr);
  if (cond.good() && dataContext != context)
    cond = makeDcmnetCondition(DIMSEC_INVALIDPRESENTATIONCONTEXTID, OF_error, "data set on another context");
  if (cond.bad()) {  // the association is broken: nobody hears an answer
    if (fd >= 0) close(fd);
    unlinkat(p.staging, part.c_str(), 0);
    return cond;
  }
  // Whole on the disk: every byte written, the file as long as the meta
  // information and the data set, flushed, named, and the name flushed.
  const char *why = sink.error();
  struct stat st;
  if (!why && (fstat(fd, &st) != 0 || static_cast<unsigned long long>(st.st_size) !=
                                          static_cast<unsigned long long>(meta) + sink.received()))
    why = "its file is not whole";
  if (!why && fsync(fd) != 0) why = "its file cannot be flushed";
  bool named = false;
  if (!why && !(named = renameat(p.staging, part.c_str(), p.staging, name.c_str()) == 0)) why = "it cannot be named";
  if (!why && fsync(p.staging) != 0) why = "the staging directory cannot be flushed";
  if (why) {
    unlinkat(p.staging, (named ? name : part).c_str(), 0);
    if (fd >= 0) close(fd);
    refusals.tell(why);
  }

  T_DIMSE_C_StoreRSP response;
  memset(&response, 0, sizeof response);
  response.DimseStatus = why ? STATUS_STORE_Refused_OutOfResources : STATUS_Success;
  response.MessageIDBeingRespondedTo = request.MessageID;
  response.DataSetType = DIMSE_DATASET_NULL;
  OFStandard::strlcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID, sizeof response.AffectedSOPClassUID);
  OFStandard::strlcpy(response.AffectedSOPInstanceUID, request.AffectedSOPInstanceUID,
                      sizeof response.AffectedSOPInstanceUID);
  response.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
  if (request.opts & O_STORE_RQ_BLANK_PADDING) response.opts |= O_STORE_RSP_BLANK_PADDING;
  if (dcmPeerRequiresExactUIDCopy.get()) response.opts |= O_STORE_PEER_REQUIRES_EXACT_UID_COPY;
  cond = DIMSE_sendStoreResponse(assoc, context, &request, &response, nullptr);
  if (why) return cond;

  // Moved whether or not the answer reached the sender: it is whole. What
  // cannot be moved now waits for the delivering process.
  ring(p, deliver(p, name) == 0 ? 'D' : 'S');
  close(fd);
  return cond;
}

// The association's messages until it is released, aborted or fails: C-ECHO
// and C-STORE are served, anything else ends it.
OFCondition serveMessages(T_ASC_Association *assoc, const Settings &s, const Places &p) {
  OFCondition cond = EC_Normal;
  Refusals refusals;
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
      cond = store(assoc, message.msg.CStoreRQ, context, s, p, refusals);
    else
      cond = DIMSE_BADCOMMANDTYPE;
  }
  return cond;
}

// Serves the one association of a connection, as the toolkit's storescp
// does with the receiver's profile: the presentation contexts it proposes
// are taken or refused by the profile (an association without any is still
// accepted, and the sender learns that none fits), a wrong application
// context is rejected.
int serveAssociation(int sock, const Settings &s, const DcmAssociationConfiguration &profile, const Places &p) {
  const rlimit memory = {kAssociationMemory, kAssociationMemory};
  if (kBoundAddressSpace) setrlimit(RLIMIT_AS, &memory);
  // A write past the object's bound fails (instead of ending the process),
  // and the sender is answered.
  const rlimit bytes = {s.objectBytes(), s.objectBytes()};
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
      cond = serveMessages(assoc, s, p);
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
            strcmp(option, "--max-associations") == 0 ? " associations"
            : strcmp(option, "--max-object-kib") == 0 ? " KiB"
                                                      : " seconds");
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
    else if (a == "--max-object-kib")
      ok = count(&s->objectKib);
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
  Listener(const Settings &s, const DcmAssociationConfiguration &profile, const Places &p, int doorbell)
      : s_(s), profile_(profile), p_(p), doorbell_(doorbell) {}

  int run(int listenFd) {
    listen_ = listenFd;
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, &unblocked_);
    signals_ = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    // Whatever a process of the receiver leaves running comes back to
    // this one.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    startDeliverer();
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

  // Ends every process of the receiver: the associations and the
  // delivering process (the whole group gets SIGTERM, which this process
  // ignores), and removes what they were writing.
  int stop() {
    signal(SIGTERM, SIG_IGN);
    kill(0, SIGTERM);
    for (const auto &a : associations_) kill(a.first, SIGKILL);
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, 0);
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0) break;
      ended(pid, status);
    }
    return 0;
  }

  void reap() {
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      ended(pid, status);
    }
  }

  // A process of the receiver ended. One that did not end of itself when
  // its work was done (cut, killed, crashed) leaves nothing half-written
  // behind; what it stored whole waits for the delivering process.
  void ended(pid_t pid, int status) {
    associations_.erase(pid);
    cut_.erase(pid);
    if (pid == deliverer_) deliverer_ = -1;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      removeLeftOf(p_, pid);
      ring(p_, 'S');
    }
  }

  // The delivering process, started again whenever it ended (at most once
  // a second).
  void startDeliverer() {
    if (deliverer_ > 0 || now() - delivererStarted_ < 1) return;
    delivererStarted_ = now();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != front_) _exit(1);
      close(listen_);
      close(signals_);
      for (const Drain &d : drains_) close(d.fd);
      close(p_.bell);
      sigprocmask(SIG_SETMASK, &unblocked_, nullptr);
      _exit(Deliverer(p_, doorbell_).run());
    }
    deliverer_ = pid;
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
    close(doorbell_);
    return serveAssociation(fd, s_, profile_, p_);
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
    startDeliverer();
  }

  const Settings &s_;
  const DcmAssociationConfiguration &profile_;
  const Places &p_;
  const int doorbell_;  // the read end of the delivering process's bell
  const pid_t front_ = getpid();
  pid_t deliverer_ = -1;
  double delivererStarted_ = -1e9;
  int listen_ = -1, signals_ = -1;
  sigset_t unblocked_;
  std::map<pid_t, double> associations_;
  std::set<pid_t> cut_;
  std::deque<Drain> drains_;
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
  // Nothing its starter left open reaches the associations, and no socket
  // of its own takes the place of a standard stream.
  close_range(3, ~0u, 0);
  for (int fd = 0; fd < 3; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return 1;
  Settings s;
  if (const int status = parse(argc, argv, &s)) return status;
  // The receiver and everything it starts form one process group, which
  // ends as a whole with the receiver: started inside another program's
  // group, it leaves that group first.
  if (getpgrp() != getpid()) setsid();
  Places places;
  if (!makeDirectories(s.staging) || !makeDirectories(s.target) ||
      (places.staging = platform::openDirectory(s.staging.c_str())) < 0 ||
      (places.target = platform::openDirectoryNoLinks(s.target.c_str())) < 0) {
    fprintf(stderr, "storescp: cannot make or open %s or %s\n", s.staging.c_str(), s.target.c_str());
    return 1;
  }

  // Every process of a run holds the staging directory open under a lock: a
  // new run waits until the processes of an earlier one have ended, so that
  // it never settles a file that one of them still writes or delivers, and
  // finds the port free.
  bool locked = false;
  for (int i = 0; i < 300 && !(locked = flock(places.staging, LOCK_EX | LOCK_NB) == 0); ++i) usleep(100000);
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

  // A ".part" of a stopped run was never answered: it goes. Every other
  // object there was, and the delivering process moves it.
  for (const std::string &name : filesOf(places.staging))
    if (endsWith(name, kPartSuffix)) unlinkat(places.staging, name.c_str(), 0);

  int bell[2];
  if (pipe2(bell, O_CLOEXEC | O_NONBLOCK) != 0) {
    fprintf(stderr, "storescp: no pipe: %s\n", strerror(errno));
    return 1;
  }
  places.bell = bell[1];
  const int fd = listenOn(s.port);
  if (fd < 0) {
    fprintf(stderr, "storescp: cannot listen on port %d: %s\n", s.port, strerror(errno));
    return 1;
  }
  Listener listener(s, profile, places, bell[0]);
  return listener.run(fd);
}
