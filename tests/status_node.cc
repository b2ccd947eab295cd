// A DICOM node that answers every C-STORE with the status that the called
// AE title names, the way a PACS answers an object it refuses ("Cannot
// understand", "Out of resources") or keeps with a warning: a call to
// "STATUS-C000" is answered 0xC000. An object answered with success or a
// warning status is stored in the directory, each under a name of its own
// (so a second store of the same object shows); one answered with any
// other status is not. Any other called title is answered with success.
//
//   status_node PORT DIR
#include <cstdio>
#include <cstdlib>

#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmnet/dstorscp.h"

namespace {

constexpr char kStatusTitle[] = "STATUS-";

class StatusNode : public DcmStorageSCP {
 protected:
  Uint16 checkAndProcessSTORERequest(const T_DIMSE_C_StoreRQ &request, DcmFileFormat &file) override {
    const OFString called = getCalledAETitle();
    Uint16 status = STATUS_Success;
    if (called.compare(0, sizeof kStatusTitle - 1, kStatusTitle) == 0)
      status = static_cast<Uint16>(strtoul(called.c_str() + sizeof kStatusTitle - 1, nullptr, 16));
    if (status != STATUS_Success && !DICOM_WARNING_STATUS(status)) return status;
    const Uint16 stored = DcmStorageSCP::checkAndProcessSTORERequest(request, file);
    return stored == STATUS_Success ? status : stored;
  }
};

}  // namespace

int main(int argc, char *argv[]) {
  if (argc != 3) {
    fputs("usage: status_node PORT DIR\n", stderr);
    return 2;
  }
  StatusNode node;
  node.setPort(static_cast<Uint16>(atoi(argv[1])));
  node.setAETitle("PACS");
  node.setRespondWithCalledAETitle(OFTrue);
  node.setFilenameGenerationMode(DcmStorageSCP::FGM_UniqueFromNewUID);
  if (node.setOutputDirectory(argv[2]).bad()) {
    fprintf(stderr, "status_node: cannot store into %s\n", argv[2]);
    return 1;
  }
  OFList<OFString> syntaxes;
  syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
  syntaxes.push_back(UID_BigEndianExplicitTransferSyntax);
  syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
  // The classes that the tests send (the verification class is the base's).
  for (const char *sopClass : {UID_UltrasoundMultiframeImageStorage, UID_UltrasoundImageStorage,
                               UID_SecondaryCaptureImageStorage, UID_ComprehensiveSRStorage, UID_EnhancedSRStorage,
                               UID_BasicTextSRStorage, UID_EncapsulatedPDFStorage})
    node.addPresentationContext(sopClass, syntaxes);
  const OFCondition cond = node.listen();
  fprintf(stderr, "status_node: %s\n", cond.text());
  return cond.good() ? 0 : 1;
}
