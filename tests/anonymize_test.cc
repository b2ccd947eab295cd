// Tests of the de-identifier: the table against a reference list of its
// rows, the value rules, new UIDs, private blocks, the
// content tree, nested pixel data, the processed marks and the pseudonym.

#include "pixscrub/anonymize.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/dicom/dicomfile.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcsequen.h"
#include "testutil.h"

namespace {

// ---- The reference list of rows ----
//
// Extracted by a script from the written de-identification rules (their
// lists of tags and keywords, the replacement table and the private-creator
// table), apart from the code's table, which was typed by hand with DCMTK's
// tag names. The keywords are those of the written rules.

struct ReferenceRow {
  // Group and element together name the row's tag; ReferenceListHasTheDocumentedCounts checks that
  // no pair occurs twice in the list.
  Uint16 group;
  Uint16 element;
  // Used only in failure messages and scoped traces, so a failing row can be found by name.
  const char *keyword;
  const char *replacement;  // "" deleted, "__GENUID__" new UID
  int flag;                 // 1 both modes, 0 strict only
};

// The row order is significant: the block constants below cut this array by index, and the code's
// table must hold the same rows at the same indices, block by block.
const ReferenceRow kReferenceRows[] = {
    // Deleted in both modes, first block (in the order the rules list them).
    {0x0000, 0x1000, "AffectedSOPInstanceUID", "", 1},
    {0x0002, 0x0016, "SourceApplicationEntityTitle", "", 1},
    {0x0008, 0x0024, "OverlayDate", "", 1},
    {0x0008, 0x0025, "CurveDate", "", 1},
    {0x0008, 0x0034, "OverlayTime", "", 1},
    {0x0008, 0x0035, "CurveTime", "", 1},
    {0x0008, 0x0058, "FailedSOPInstanceUIDList", "", 1},
    {0x0008, 0x0081, "InstitutionAddress", "", 1},
    {0x0008, 0x0082, "InstitutionCodeSequence", "", 1},
    {0x0008, 0x0096, "ReferringPhysicianIdentificationSequence", "", 1},
    {0x0008, 0x0201, "TimezoneOffsetFromUTC", "", 1},
    {0x0008, 0x1010, "StationName", "", 1},
    {0x0008, 0x1040, "InstitutionalDepartmentName", "", 1},
    {0x0008, 0x1049, "PhysiciansOfRecordIdentificationSequence", "", 1},
    {0x0008, 0x1050, "PerformingPhysicianName", "", 1},
    {0x0008, 0x1052, "PerformingPhysicianIdentificationSequence", "", 1},
    {0x0008, 0x1060, "NameOfPhysiciansReadingStudy", "", 1},
    {0x0008, 0x1062, "PhysiciansReadingStudyIdentificationSequence", "", 1},
    {0x0008, 0x1072, "OperatorIdentificationSequence", "", 1},
    {0x0008, 0x1080, "AdmittingDiagnosesDescription", "", 1},
    {0x0008, 0x1084, "AdmittingDiagnosesCodeSequence", "", 1},
    {0x0008, 0x1111, "ReferencedPerformedProcedureStepSequence", "", 1},
    {0x0008, 0x1120, "ReferencedPatientSequence", "", 1},
    {0x0008, 0x1140, "ReferencedImageSequence", "", 1},
    {0x0008, 0x2111, "DerivationDescription", "", 1},
    {0x0008, 0x2112, "SourceImageSequence", "", 1},
    {0x0008, 0x4000, "IdentifyingComments", "", 1},
    {0x0010, 0x0021, "IssuerOfPatientID", "", 1},
    {0x0010, 0x0032, "PatientBirthTime", "", 1},
    {0x0010, 0x0050, "PatientInsurancePlanCodeSequence", "", 1},
    {0x0010, 0x0101, "PatientPrimaryLanguageCodeSequence", "", 1},
    {0x0010, 0x0102, "PatientPrimaryLanguageModifierCodeSequence", "", 1},
    {0x0010, 0x1000, "OtherPatientIDs", "", 1},
    {0x0010, 0x1001, "OtherPatientNames", "", 1},
    {0x0010, 0x1002, "OtherPatientIDsSequence", "", 1},
    {0x0010, 0x1010, "PatientAge", "", 1},
    {0x0010, 0x1020, "PatientSize", "", 1},
    {0x0010, 0x1030, "PatientWeight", "", 1},
    {0x0010, 0x1050, "InsurancePlanIdentification", "", 1},
    {0x0010, 0x1060, "PatientMotherBirthName", "", 1},
    {0x0010, 0x1080, "MilitaryRank", "", 1},
    {0x0010, 0x1081, "BranchOfService", "", 1},
    {0x0010, 0x1090, "MedicalRecordLocator", "", 1},
    {0x0010, 0x2000, "MedicalAlerts", "", 1},
    {0x0010, 0x2110, "Allergies", "", 1},
    {0x0010, 0x2150, "CountryOfResidence", "", 1},
    {0x0010, 0x2160, "EthnicGroup", "", 1},
    {0x0010, 0x2180, "Occupation", "", 1},
    {0x0010, 0x21A0, "SmokingStatus", "", 1},
    {0x0010, 0x21B0, "AdditionalPatientHistory", "", 1},
    {0x0010, 0x21C0, "PregnancyStatus", "", 1},
    {0x0010, 0x21D0, "LastMenstrualDate", "", 1},
    {0x0010, 0x21F0, "PatientReligiousPreference", "", 1},
    {0x0010, 0x2203, "PatientSexNeutered", "", 1},
    {0x0010, 0x2297, "ResponsiblePerson", "", 1},
    {0x0010, 0x2299, "ResponsibleOrganization", "", 1},
    {0x0010, 0x4000, "PatientComments", "", 1},
    {0x0018, 0x1000, "DeviceSerialNumber", "", 1},
    {0x0018, 0x1004, "PlateID", "", 1},
    {0x0018, 0x1005, "GeneratorID", "", 1},
    {0x0018, 0x1007, "CassetteID", "", 1},
    {0x0018, 0x1008, "GantryID", "", 1},
    {0x0018, 0x1030, "ProtocolName", "", 1},
    {0x0018, 0x1400, "AcquisitionDeviceProcessingDescription", "", 1},
    {0x0018, 0x4000, "AcquisitionComments", "", 1},
    {0x0018, 0x700A, "DetectorID", "", 1},
    {0x0018, 0x9424, "AcquisitionProtocolDescription", "", 1},
    {0x0018, 0xA003, "ContributionDescription", "", 1},
    {0x0020, 0x0010, "StudyID", "", 1},
    {0x0020, 0x3401, "ModifyingDeviceID", "", 1},
    {0x0020, 0x3404, "ModifyingDeviceManufacturer", "", 1},
    {0x0020, 0x3406, "ModifiedImageDescription", "", 1},
    {0x0020, 0x4000, "ImageComments", "", 1},
    {0x0020, 0x9158, "FrameComments", "", 1},
    {0x0028, 0x4000, "ImagePresentationComments", "", 1},
    {0x0032, 0x0012, "StudyIDIssuer", "", 1},
    {0x0032, 0x1020, "ScheduledStudyLocation", "", 1},
    {0x0032, 0x1021, "ScheduledStudyLocationAETitle", "", 1},
    {0x0032, 0x1030, "ReasonForStudy", "", 1},
    {0x0032, 0x1032, "RequestingPhysician", "", 1},
    {0x0032, 0x1033, "RequestingService", "", 1},
    {0x0032, 0x4000, "StudyComments", "", 1},
    {0x0038, 0x0004, "ReferencedPatientAliasSequence", "", 1},
    {0x0038, 0x0010, "AdmissionID", "", 1},
    {0x0038, 0x0011, "IssuerOfAdmissionID", "", 1},
    {0x0038, 0x001E, "ScheduledPatientInstitutionResidence", "", 1},
    {0x0038, 0x0040, "DischargeDiagnosisDescription", "", 1},
    {0x0038, 0x0050, "SpecialNeeds", "", 1},
    {0x0038, 0x0060, "ServiceEpisodeID", "", 1},
    {0x0038, 0x0061, "IssuerOfServiceEpisodeID", "", 1},
    {0x0038, 0x0062, "ServiceEpisodeDescription", "", 1},
    {0x0038, 0x0300, "CurrentPatientLocation", "", 1},
    {0x0038, 0x0400, "PatientInstitutionResidence", "", 1},
    {0x0038, 0x0500, "PatientState", "", 1},
    {0x0040, 0x0001, "ScheduledStationAETitle", "", 1},
    {0x0040, 0x0002, "ScheduledProcedureStepStartDate", "", 1},
    {0x0040, 0x0003, "ScheduledProcedureStepStartTime", "", 1},
    {0x0040, 0x0004, "ScheduledProcedureStepEndDate", "", 1},
    {0x0040, 0x0005, "ScheduledProcedureStepEndTime", "", 1},
    {0x0040, 0x0006, "ScheduledPerformingPhysicianName", "", 1},
    {0x0040, 0x0007, "ScheduledProcedureStepDescription", "", 1},
    {0x0040, 0x000B, "ScheduledPerformingPhysicianIdentificationSequence", "", 1},
    {0x0040, 0x0010, "ScheduledStationName", "", 1},
    {0x0040, 0x0011, "ScheduledProcedureStepLocation", "", 1},
    {0x0040, 0x0012, "PreMedication", "", 1},
    {0x0040, 0x0241, "PerformedStationAETitle", "", 1},
    {0x0040, 0x0242, "PerformedStationName", "", 1},
    {0x0040, 0x0243, "PerformedLocation", "", 1},
    {0x0040, 0x0244, "PerformedProcedureStepStartDate", "", 1},
    {0x0040, 0x0245, "PerformedProcedureStepStartTime", "", 1},
    {0x0040, 0x0250, "PerformedProcedureStepEndDate", "", 1},
    {0x0040, 0x0251, "PerformedProcedureStepEndTime", "", 1},
    {0x0040, 0x0253, "PerformedProcedureStepID", "", 1},
    {0x0040, 0x0254, "PerformedProcedureStepDescription", "", 1},
    {0x0040, 0x0280, "CommentsOnThePerformedProcedureStep", "", 1},
    {0x0040, 0x0555, "AcquisitionContextSequence", "", 1},
    {0x0040, 0x1004, "PatientTransportArrangements", "", 1},
    {0x0040, 0x1010, "NamesOfIntendedRecipientsOfResults", "", 1},
    {0x0040, 0x1011, "IntendedRecipientsOfResultsIdentificationSequence", "", 1},
    {0x0040, 0x1102, "PersonAddress", "", 1},
    {0x0040, 0x2001, "ReasonForTheVezaravServiceRequest", "", 1},
    {0x0040, 0x2008, "OrderEnteredBy", "", 1},
    {0x0040, 0x2009, "OrderEntererLocation", "", 1},
    {0x0040, 0x2010, "OrderCallbackPhoneNumber", "", 1},
    {0x0040, 0x2400, "VezaravServiceRequestComments", "", 1},
    {0x0040, 0x3001, "ConfidentialityConstraintOnPatientDataDescription", "", 1},
    {0x0040, 0x4025, "ScheduledStationNameCodeSequence", "", 1},
    {0x0040, 0x4027, "ScheduledStationGeographicLocationCodeSequence", "", 1},
    {0x0040, 0x4028, "PerformedStationNameCodeSequence", "", 1},
    {0x0040, 0x4030, "PerformedStationGeographicLocationCodeSequence", "", 1},
    {0x0040, 0x4034, "ScheduledHumanPerformersSequence", "", 1},
    {0x0040, 0x4035, "ActualHumanPerformersSequence", "", 1},
    {0x0040, 0x4036, "HumanPerformerOrganization", "", 1},
    {0x0040, 0x4037, "HumanPerformerName", "", 1},
    {0x0040, 0xA078, "AuthorObserverSequence", "", 1},
    {0x0040, 0xA07A, "ParticipantSequence", "", 1},
    {0x0040, 0xA07C, "CustodialOrganizationSequence", "", 1},
    {0x0070, 0x0001, "GraphicAnnotationSequence", "", 1},
    {0x0070, 0x0086, "ContentCreatorIdentificationCodeSequence", "", 1},
    {0x0088, 0x0200, "IconImageSequence", "", 1},
    {0x0088, 0x0904, "TopicTitle", "", 1},
    {0x0088, 0x0906, "TopicSubject", "", 1},
    {0x0088, 0x0910, "TopicAuthor", "", 1},
    {0x0088, 0x0912, "TopicKeywords", "", 1},
    {0x0400, 0x0100, "DigitalSignatureUID", "", 1},
    {0x0400, 0x0402, "ReferencedDigitalSignatureSequence", "", 1},
    {0x0400, 0x0403, "ReferencedSOPInstanceMACSequence", "", 1},
    {0x0400, 0x0404, "MAC", "", 1},
    {0x0400, 0x0550, "ModifiedAttributesSequence", "", 1},
    {0x0400, 0x0561, "OriginalAttributesSequence", "", 1},
    {0x2030, 0x0020, "TextString", "", 1},
    {0x300E, 0x0008, "ReviewerName", "", 1},
    {0x4000, 0x0010, "Arbitrary", "", 1},
    {0x4000, 0x4000, "TextComments", "", 1},
    {0x4008, 0x0042, "ResultsIDIssuer", "", 1},
    {0x4008, 0x0102, "InterpretationRecorder", "", 1},
    {0x4008, 0x010A, "InterpretationTranscriber", "", 1},
    {0x4008, 0x010B, "InterpretationText", "", 1},
    {0x4008, 0x010C, "InterpretationAuthor", "", 1},
    {0x4008, 0x0111, "InterpretationApproverSequence", "", 1},
    {0x4008, 0x0114, "PhysicianApprovingInterpretation", "", 1},
    {0x4008, 0x0115, "InterpretationDiagnosisDescription", "", 1},
    {0x4008, 0x0118, "ResultsDistributionListSequence", "", 1},
    {0x4008, 0x0119, "DistributionName", "", 1},
    {0x4008, 0x011A, "DistributionAddress", "", 1},
    {0x4008, 0x0202, "InterpretationIDIssuer", "", 1},
    {0x4008, 0x0300, "Impressions", "", 1},
    {0x4008, 0x4000, "ResultsComments", "", 1},
    {0x5000, 0x3000, "CurveData", "", 1},
    {0x6000, 0x3000, "OverlayData", "", 1},
    {0x6000, 0x4000, "OverlayComments", "", 1},
    {0xFFFA, 0xFFFA, "DigitalSignaturesSequence", "", 1},
    {0xFFFC, 0xFFFC, "DataSetTrailingPadding", "", 1},
    // Deleted in strict mode only.
    {0x0008, 0x0080, "InstitutionName", "", 0},
    {0x0008, 0x0092, "ReferringPhysicianAddress", "", 0},
    {0x0008, 0x0094, "ReferringPhysicianTelephoneNumbers", "", 0},
    {0x0008, 0x1030, "StudyDescription", "", 0},
    {0x0008, 0x103E, "SeriesDescription", "", 0},
    {0x0008, 0x1070, "OperatorsName", "", 0},
    {0x0010, 0x1040, "PatientAddress", "", 0},
    {0x0010, 0x2154, "PatientTelephoneNumbers", "", 0},
    {0x0040, 0x1103, "PersonTelephoneNumbers", "", 0},
    // New UID.
    {0x0000, 0x1001, "RequestedSOPInstanceUID", "__GENUID__", 1},
    {0x0002, 0x0003, "MediaStorageSOPInstanceUID", "__GENUID__", 1},
    {0x0004, 0x1511, "ReferencedSOPInstanceUIDInFile", "__GENUID__", 1},
    {0x0008, 0x0014, "InstanceCreatorUID", "__GENUID__", 1},
    {0x0008, 0x0018, "SOPInstanceUID", "__GENUID__", 1},
    {0x0008, 0x010D, "ContextGroupExtensionCreatorUID", "__GENUID__", 1},
    {0x0008, 0x1155, "ReferencedSOPInstanceUID", "__GENUID__", 1},
    {0x0008, 0x1195, "TransactionUID", "__GENUID__", 1},
    {0x0008, 0x3010, "IrradiationEventUID", "__GENUID__", 1},
    {0x0008, 0x9123, "CreatorVersionUID", "__GENUID__", 1},
    {0x0018, 0x1002, "DeviceUID", "__GENUID__", 1},
    {0x0020, 0x000D, "StudyInstanceUID", "__GENUID__", 1},
    {0x0020, 0x000E, "SeriesInstanceUID", "__GENUID__", 1},
    {0x0020, 0x0052, "FrameOfReferenceUID", "__GENUID__", 1},
    {0x0020, 0x0200, "SynchronizationFrameOfReferenceUID", "__GENUID__", 1},
    {0x0020, 0x9161, "ConcatenationUID", "__GENUID__", 1},
    {0x0020, 0x9164, "DimensionOrganizationUID", "__GENUID__", 1},
    {0x0028, 0x1199, "PaletteColorLookupTableUID", "__GENUID__", 1},
    {0x0028, 0x1214, "LargePaletteColorLookupTableUID", "__GENUID__", 1},
    {0x0040, 0x4023, "ReferencedGeneralPurposeScheduledProcedureStepTransactionUID", "__GENUID__", 1},
    {0x0040, 0xA124, "UID", "__GENUID__", 1},
    {0x0040, 0xDB0C, "TemplateExtensionOrganizationUID", "__GENUID__", 1},
    {0x0040, 0xDB0D, "TemplateExtensionCreatorUID", "__GENUID__", 1},
    {0x0070, 0x031A, "FiducialUID", "__GENUID__", 1},
    {0x3006, 0x0024, "ReferencedFrameOfReferenceUID", "__GENUID__", 1},
    {0x3006, 0x00C2, "RelatedFrameOfReferenceUID", "__GENUID__", 1},
    {0x300A, 0x0013, "DoseReferenceUID", "__GENUID__", 1},
    // Deleted in both modes, second block, in its order.
    {0x0008, 0x1110, "ReferencedStudySequence", "", 1},
    {0x0010, 0x2152, "RegionOfResidence", "", 1},
    {0x0040, 0x0275, "RequestAttributesSequence", "", 1},
    {0x0032, 0x1070, "RequestedContrastAgent", "", 1},
    {0x0040, 0x1400, "RequestedProcedureComments", "", 1},
    {0x0032, 0x1060, "RequestedProcedureDescription", "", 1},
    {0x0040, 0x1001, "RequestedProcedureID", "", 1},
    {0x0040, 0x1005, "RequestedProcedureLocation", "", 1},
    {0x0040, 0xA073, "VerifyingObserverSequence", "", 1},
    {0x0040, 0xA027, "VerifyingOrganization", "", 1},
    {0x0038, 0x4000, "VisitComments", "", 1},
    {0x0012, 0x0062, "PatientIdentityRemoved", "", 1},
    {0x0012, 0x0063, "DeidentificationMethod", "", 1},
    // Replaced, in table order.
    {0x0040, 0xA075, "VerifyingObserverName", "ANONYMOUS", 1},
    {0x0010, 0x0010, "PatientName", "ANONYMOUS", 1},
    {0x0010, 0x0040, "PatientSex", "O", 0},
    {0x0010, 0x1005, "PatientBirthName", "ANONYMOUS", 1},
    {0x0008, 0x002A, "AcquisitionDateTime", "19700101000000.00", 0},
    {0x0008, 0x0022, "AcquisitionDate", "19700101", 0},
    {0x0008, 0x0032, "AcquisitionTime", "000000.00", 1},
    {0x0008, 0x0012, "InstanceCreationDate", "19700101", 0},
    {0x0008, 0x0013, "InstanceCreationTime", "000000.00", 1},
    {0x0038, 0x0020, "AdmittingDate", "19700101", 1},
    {0x0038, 0x0021, "AdmittingTime", "000000.00", 1},
    {0x0008, 0x0020, "StudyDate", "19700101", 0},
    {0x0008, 0x0030, "StudyTime", "000000.00", 1},
    {0x0008, 0x0021, "SeriesDate", "19700101", 0},
    {0x0008, 0x0031, "SeriesTime", "000000.00", 1},
    {0x0008, 0x0023, "ContentDate", "19700101", 0},
    {0x0008, 0x0033, "ContentTime", "000000.00", 1},
    {0x0040, 0xA123, "PersonName", "ANONYMOUS", 1},
    {0x0008, 0x0090, "ReferringPhysicianName", "ANONYMOUS", 0},
    {0x0040, 0x2016, "PlacerOrderNumberVezaravServiceRequest", "0", 1},
    {0x0010, 0x0030, "PatientBirthDate", "19000101", 1},
    {0x0010, 0x0020, "PatientID", "000000", 1},
    {0x0008, 0x0050, "AccessionNumber", "0", 0},
    {0x0070, 0x0084, "ContentCreatorName", "ANONYMOUS", 1},
    {0x0018, 0x0010, "ContrastBolusAgent", "XX", 1},
    {0x0040, 0x2017, "FillerOrderNumberVezaravServiceRequest", "0", 1},
    {0x0040, 0x2007, "FillerOrderNumberProcedure", "0", 1},
    {0x0040, 0x1101, "PersonIdentificationCodeSequence", "0", 1},
    {0x0040, 0xA088, "VerifyingObserverIdentificationCodeSequence", "0", 1},
};

// Where the table's blocks stand among the rows above and in the table.
constexpr size_t kFirstBlockEnd = 182;     // deletion rows, order not given
// Worked: the first block's 182 rows are 173 both-mode deletions plus 9 strict-only ones; 209 -
// 182 = 27 UID rows; 222 - 209 = 13 deletions; 251 - 222 = 29 replacements.
constexpr size_t kUidBlockEnd = 209;       // 27 UID rows, order not given
constexpr size_t kSecondBlockEnd = 222;    // 13 deletion rows, in order
constexpr size_t kStandardRowCount = 251;  // 29 replacement rows, in order

// Both sentinels are negative, so they can never equal a real offset in 0x00..0xFF, and the test
// row.offset >= 0 picks out the data rows.
constexpr int kCreatorElement = -1;
constexpr int kGroupLength = -2;

// A private row of the reference list, given in the place it takes when the data set holds no
// creator for its block.
struct ReferencePrivateRow {
  Uint16 group;
  const char *creator;  // null: the group length row
  // The block used when the creator is not found; the row's data element is then (startBlock << 8
  // | offset).
  Uint8 startBlock;
  int offset;  // in the block, or kCreatorElement / kGroupLength
  int flag;
};

// 15 rows: the nine flag-0 rows, creator element included, are one strict-only block of group
// 6301; the other six, the group length among them, apply in both modes.
const ReferencePrivateRow kReferencePrivateRows[] = {
    {0x6301, "KRETZ_PRIVATE", 0x10, 0x10, 0},
    {0x6301, "KRETZ_PRIVATE", 0x10, 0x11, 0},
    {0x6301, "KRETZ_PRIVATE", 0x10, 0x12, 0},
    {0x6301, "KRETZ_PRIVATE", 0x10, 0x13, 0},
    {0x6301, "KRETZ_PRIVATE", 0x10, 0x22, 0},
    {0x6301, "KRETZ_PRIVATE", 0x10, 0x23, 0},
    {0x6301, "KRETZ_PRIVATE", 0x10, 0x24, 0},
    {0x6301, "KRETZ_PRIVATE", 0x10, 0x25, 0},
    {0x6301, "KRETZ_PRIVATE", 0x10, kCreatorElement, 0},
    {0x6301, nullptr, 0x00, kGroupLength, 1},
    {0x7FE1, "KRETZ_US", 0x11, 0x01, 1},
    {0x8001, "KRETZ_US", 0x11, 0x01, 1},
    {0x0035, "CALVIX_PRIVATE", 0x10, 0x11, 1},
    {0x0035, "CALVIX_PRIVATE", 0x10, 0x13, 1},
    {0x0035, "CALVIX_PRIVATE", 0x10, 0x15, 1},
};

// Element counts of the two arrays; the tests compare them against 251 and 15.
const size_t kReferenceRowCount = sizeof(kReferenceRows) / sizeof(kReferenceRows[0]);
const size_t kReferencePrivateRowCount = sizeof(kReferencePrivateRows) / sizeof(kReferencePrivateRows[0]);

// An empty replacement marks a deletion; every private row is a deletion as well.
bool isDeletion(const ReferenceRow &row) { return row.replacement[0] == '\0'; }
// UID rows carry the marker text instead of a value; the code gives them a new UID.
bool isUidRow(const ReferenceRow &row) { return strcmp(row.replacement, "__GENUID__") == 0; }

// The element a private row names when its creator sits at its start block.
Uint16 privateElementAtStart(const ReferencePrivateRow &row) {
  // Group-length row: element 0000, whatever block or creator.
  if (row.offset == kGroupLength) return 0x0000;
  // Creator row: the creator element sits at (gggg,00bb), e.g. block 0x11 gives element 0x0011.
  if (row.offset == kCreatorElement) return row.startBlock;
  // Data row: block in the high byte, offset in the low one; worked: block 0x11, offset 0x01 gives
  // 0x1101.
  return static_cast<Uint16>(row.startBlock << 8 | row.offset);
}

// ---- Helpers over data sets ----

// Puts an element of the tag's own kind into item: a text where the VR takes
// one, a number or a byte otherwise, one item holding a code value for a
// sequence. A tag that carries its VR keeps it.
void putAny(DcmItem *item, const DcmTag &tag, const std::string &text) {
  // newDicomElementWithVR picks the element class from the tag's VR, so the same text is stored in
  // whatever form that VR allows.
  DcmElement *element = nullptr;
  // A failed ASSERT here returns only from this helper; gtest still records the failure for the
  // calling test.
  ASSERT_TRUE(DcmItem::newDicomElementWithVR(element, tag).good()) << tag.toString();
  if (element->ident() == EVR_SQ) {
    DcmItem *child = new DcmItem();
    child->putAndInsertString(DCM_CodeValue, text.c_str());
    // A sequence tag gets one child item whose CodeValue holds the text, so fingerprint can later
    // read the text back as "SQ[text]".
    static_cast<DcmSequenceOfItems *>(element)->append(child);
  } else if (element->putString(text.c_str()).bad() && element->putString("1").bad()) {
    // Stores the first two bytes of text as binary, which fingerprint reports as "<binary>".
    ASSERT_TRUE(element->putUint8Array(reinterpret_cast<const Uint8 *>(text.data()), 2).good());
  }
  // OFTrue replaces any element of the same tag already present, so putting a tag twice keeps only
  // the last value.
  ASSERT_TRUE(item->insert(element, OFTrue).good()) << tag.toString();
}

// A dictionary tag with its dictionary VR.
DcmTag dictionaryTag(Uint16 group, Uint16 element) { return DcmTag(group, element); }

// A private data or creator element: LO.
DcmTag privateTag(Uint16 group, Uint16 element, const char *creator) {
  // The creator argument ties a data element to its block; nullptr is used for the creator
  // elements themselves.
  DcmTag tag(group, element, creator);
  // Forcing LO gives every private element a text VR whatever the dictionary knows of the tag, so
  // putAny always stores the text as text.
  tag.setVR(DcmVR(EVR_LO));
  return tag;
}

// What an element holds at item's own level, in a form to compare.
std::string fingerprint(DcmItem *item, const DcmTagKey &key) {
  // OFFalse keeps the lookup at item's own level, so an occurrence inside a nested item never
  // counts as present here.
  DcmElement *element = nullptr;
  if (item->findAndGetElement(key, element, OFFalse).bad() || !element) return "<absent>";
  // A sequence prints as "SQ" followed by each item's CodeValue in brackets, e.g. "SQ[IDENT7]"; an
  // item without a code value gives "[]".
  if (element->ident() == EVR_SQ) {
    auto *sequence = static_cast<DcmSequenceOfItems *>(element);
    std::string out = "SQ";
    for (unsigned long i = 0; i < sequence->card(); ++i) {
      OFString code;
      sequence->getItem(i)->findAndGetOFString(DCM_CodeValue, code);
      out += "[" + std::string(code.c_str()) + "]";
    }
    return out;
  }
  OFString value;
  // A value that reads as a string is prefixed with "=", so an empty value ("=") stays distinct
  // from "<absent>".
  if (element->getOFStringArray(value).good()) return "=" + std::string(value.c_str());
  return "<binary>";
}

// Present means found at this level, in any form: text, binary or sequence.
bool has(DcmItem *item, const DcmTagKey &key) { return fingerprint(item, key) != "<absent>"; }

// Returns the whole value, multiple values joined by backslashes, or "<absent>"; like fingerprint
// it does not search into items.
std::string text(DcmItem *item, const DcmTagKey &key) {
  OFString value;
  if (item->findAndGetOFStringArray(key, value, OFFalse).bad()) return "<absent>";
  return value.c_str();
}

// The first item of the sequence key at the top level of item.
DcmItem *firstItem(DcmItem *item, const DcmTagKey &key) {
  // child starts as nullptr, so a missing sequence or item yields nullptr and callers check it
  // with ASSERT_NE.
  DcmItem *child = nullptr;
  item->findAndGetSequenceItem(key, child, 0);
  return child;
}

// A sequence that no row names, holding one (empty) item.
const DcmTagKey kHolder = DCM_ReferencedSeriesSequence;

// Item number -2 appends a new item every call and creates the sequence when absent, so repeated
// calls add further items to one sequence.
DcmItem *addHolderItem(DcmItem *item, const DcmTagKey &holder = kHolder) {
  DcmItem *child = nullptr;
  item->findOrCreateSequenceItem(holder, child, -2);
  return child;
}

// Puts the flags in the order anonymizeDataset takes them: model mark, frame count, strict,
// pseudonym; frames defaults to 1, which writes no NumberOfFrames.
void anonymize(DcmDataset *dataset, bool strict, const char *pseudonym = nullptr, Sint32 frames = 1,
               bool modelMark = false) {
  anonymizeDataset(dataset, modelMark, frames, strict, pseudonym);
}

// Used as a scoped-trace label, so a failure shows which mode produced it.
const char *modeName(bool strict) { return strict ? "strict" : "non-strict"; }

}  // namespace

// ---- The table ----

// The reference list has the counts that the written rules give.
TEST(AnonymizeTable, ReferenceListHasTheDocumentedCounts) {
  // Checked first because the block constants index this list up to kStandardRowCount.
  ASSERT_EQ(kReferenceRowCount, kStandardRowCount);
  // Indexed by flag: slot 1 counts rows that apply in both modes, slot 0 strict-only rows; all 27
  // UID rows carry flag 1, so they need one counter.
  int deletions[2] = {0, 0}, uids = 0, replacements[2] = {0, 0}, flags[2] = {0, 0};
  for (const ReferenceRow &row : kReferenceRows) {
    flags[row.flag]++;
    if (isDeletion(row)) {
      deletions[row.flag]++;
    } else if (isUidRow(row)) {
      uids++;
    } else {
      replacements[row.flag]++;
    }
  }
  // Every private row counts as a deletion: its 9 strict-only rows plus 9 strict-only standard
  // deletions give 18, and 173 + 13 standard both-mode deletions plus 6 private ones give 192.
  for (const ReferencePrivateRow &row : kReferencePrivateRows) {
    flags[row.flag]++;
    deletions[row.flag]++;
  }
  EXPECT_EQ(kReferenceRowCount + kReferencePrivateRowCount, 266u);
  EXPECT_EQ(kReferencePrivateRowCount, 15u);
  EXPECT_EQ(deletions[0] + deletions[1], 210);
  EXPECT_EQ(deletions[1], 192);
  EXPECT_EQ(deletions[0], 18);
  EXPECT_EQ(uids, 27);
  EXPECT_EQ(replacements[0] + replacements[1], 29);
  EXPECT_EQ(replacements[1], 20);
  EXPECT_EQ(replacements[0], 9);
  // 239 = 192 deletions + 27 UIDs + 20 replacements, all flag 1; 27 = 18 deletions + 9
  // replacements with flag 0.
  EXPECT_EQ(flags[1], 239);
  EXPECT_EQ(flags[0], 27);
  // Only standard rows are checked for duplicate tags; private rows are identified by creator and
  // block, not by a fixed element.
  std::set<std::pair<Uint16, Uint16>> unique;
  for (const ReferenceRow &row : kReferenceRows) unique.insert({row.group, row.element});
  EXPECT_EQ(unique.size(), kReferenceRowCount) << "a tag stands in two rows";
}

// The code's table holds the reference rows block by block: the same rows,
// flags and replacement texts, with the order fixed where the rules fix it.
// The private rows name the start blocks when the data set holds no creator.
TEST(AnonymizeTable, CodeTableMatchesReferenceRows) {
  // An empty data set holds no creator, so every private row resolves to its start block, which
  // privateElementAtStart reproduces from the reference list.
  DcmDataset empty;
  const OFVector<AnonymizeRow> table = buildAnonymizeTable(&empty);
  // 266 = 251 standard rows followed by the 15 private rows.
  ASSERT_EQ(table.size(), 266u);

  using Row = std::tuple<Uint16, Uint16, std::string, int>;
  // Both lambdas reduce a row to (group, element, replacement, flag), so code and reference rows
  // compare as one tuple type.
  auto codeRow = [&](size_t i) {
    return Row(table[i].tag.getGroup(), table[i].tag.getElement(), table[i].replacement, table[i].flag);
  };
  auto referenceRow = [&](size_t i) {
    const ReferenceRow &r = kReferenceRows[i];
    return Row(r.group, r.element, r.replacement, r.flag);
  };
  // ordered = false marks blocks whose order the rules leave open; those are compared only as sets
  // of rows.
  struct Block {
    const char *name;
    size_t begin, end;
    bool ordered;
  } blocks[] = {{"first deletion block", 0, kFirstBlockEnd, false},
                {"UID rows", kFirstBlockEnd, kUidBlockEnd, false},
                {"second deletion block", kUidBlockEnd, kSecondBlockEnd, true},
                {"replacement rows", kSecondBlockEnd, kStandardRowCount, true}};
  // Each block is compared on its own, so a row that drifted into another block fails even when
  // the table as a whole holds it.
  for (const Block &block : blocks) {
    SCOPED_TRACE(block.name);
    std::vector<Row> code, reference;
    for (size_t i = block.begin; i < block.end; ++i) {
      code.push_back(codeRow(i));
      reference.push_back(referenceRow(i));
    }
    // Sorting both sides orders by group and element first, so equal blocks line up index by index
    // after the sort.
    if (!block.ordered) {
      std::sort(code.begin(), code.end());
      std::sort(reference.begin(), reference.end());
    }
    for (size_t i = 0; i < reference.size(); ++i) {
      EXPECT_EQ(code[i], reference[i]) << "row " << block.begin + i << " ("
                                       << kReferenceRows[block.begin + i].keyword << " in the reference order)";
    }
  }

  // A multiset, because the private rows' order in the code's table is not fixed; a null creator
  // maps to "" so the group-length row compares too.
  std::multiset<std::tuple<Uint16, Uint16, std::string, int>> codePrivate, referencePrivate;
  // The private rows follow right after the standard rows in the code's table.
  for (size_t i = kStandardRowCount; i < table.size(); ++i) {
    const char *creator = table[i].tag.getPrivateCreator();
    // Every private row must be a deletion, i.e. carry an empty replacement.
    EXPECT_STREQ(table[i].replacement, "");
    codePrivate.insert({table[i].tag.getGroup(), table[i].tag.getElement(), creator ? creator : "", table[i].flag});
  }
  for (const ReferencePrivateRow &row : kReferencePrivateRows)
    referencePrivate.insert({row.group, privateElementAtStart(row), row.creator ? row.creator : "", row.flag});
  EXPECT_EQ(codePrivate, referencePrivate);
}

// ---- Every row, in both modes, at the top level and inside a sequence item ----

// Every tag of the table stands at the top level and inside an item of a
// sequence that no row names, with the same value. Deletion rows remove it
// at both places when they apply; UID and replacement rows give the
// occurrence inside the item what they give the top-level one; rows that do
// not apply in the mode change nothing.
TEST(AnonymizeRows, EveryRowAtTopLevelAndInsideASequenceItem) {
  // The whole data set is rebuilt for each mode, so neither run sees the other's output.
  for (bool strict : {true, false}) {
    SCOPED_TRACE(modeName(strict));
    DcmDataset dataset;
    // One item of the holder sequence receives a copy of every tag; no row names the holder, so
    // the item itself survives the pass.
    DcmItem *nested = addHolderItem(&dataset);
    ASSERT_NE(nested, nullptr);
    std::vector<std::string> inputs;
    // Inputs are chosen per row so that the result shows which rule acted on them.
    for (size_t i = 0; i < kReferenceRowCount; ++i) {
      const ReferenceRow &row = kReferenceRows[i];
      // A distinct value per row, so a value moved between tags would show.
      std::string input = "IDENT" + std::to_string(i);
      // UID rows get a well-formed UID ending in i + 1, so every old UID differs.
      if (isUidRow(row)) input = "1.2.826.0.1.3680043.9.7." + std::to_string(i + 1);
      // Date rows need a real date: an 8-character replacement marks a plain date, a longer one a
      // date-time; the year 2023 lets the check see it kept.
      if (strncmp(row.replacement, "19700101", 8) == 0)
        input = strlen(row.replacement) == 8 ? "20230815" : "20230815123456.5";
      // The birth-date row gets 19850815, so the decade rule must give 19800101.
      if (strcmp(row.replacement, "19000101") == 0) input = "19850815";
      inputs.push_back(input);
      // Same value at both levels, so the nested result can be compared directly with the
      // top-level one.
      putAny(&dataset, dictionaryTag(row.group, row.element), input);
      putAny(nested, dictionaryTag(row.group, row.element), input);
    }
    // The private creators at their start blocks, each row's element, and a
    // neighbour in each block that no row names.
    for (DcmItem *item : {static_cast<DcmItem *>(&dataset), nested}) {
      std::set<std::pair<Uint16, std::string>> creators;
      for (const ReferencePrivateRow &row : kReferencePrivateRows) {
        // The group-length row puts only (gggg,0000); it has no creator or block.
        if (row.offset == kGroupLength) {
          putAny(item, dictionaryTag(row.group, 0x0000), "1");
          continue;
        }
        // The first row of each (group, creator) writes the creator element at its start block and
        // a neighbour at offset 0x30, which no row names, e.g. (7FE1,1130).
        if (creators.insert({row.group, row.creator}).second) {
          putAny(item, privateTag(row.group, row.startBlock, nullptr), row.creator);
          putAny(item, privateTag(row.group, static_cast<Uint16>(row.startBlock << 8 | 0x30), row.creator),
                 "NEIGHBOUR");
        }
        // Sentinel offsets are negative, so only data rows put a "SECRET" element, e.g.
        // (7FE1,1101).
        if (row.offset >= 0) putAny(item, privateTag(row.group, privateElementAtStart(row), row.creator), "SECRET");
      }
    }
    // Snapshots taken before the pass; the ASSERTs make sure putAny really stored every tag, so
    // absence afterwards can only come from a deletion.
    std::vector<std::string> before, nestedBefore;
    for (const ReferenceRow &row : kReferenceRows) {
      before.push_back(fingerprint(&dataset, DcmTagKey(row.group, row.element)));
      nestedBefore.push_back(fingerprint(nested, DcmTagKey(row.group, row.element)));
      ASSERT_NE(before.back(), "<absent>") << row.keyword;
      ASSERT_NE(nestedBefore.back(), "<absent>") << row.keyword;
    }

    // Default arguments: no pseudonym, frames 1, no model mark.
    anonymize(&dataset, strict);
    // The pointer is looked up again after the pass instead of reusing the one from before it.
    nested = firstItem(&dataset, kHolder);
    ASSERT_NE(nested, nullptr);

    for (size_t i = 0; i < kReferenceRowCount; ++i) {
      const ReferenceRow &row = kReferenceRows[i];
      const DcmTagKey key(row.group, row.element);
      SCOPED_TRACE(row.keyword);
      // Strict mode applies every row; non-strict mode applies only rows with flag 1.
      const bool applies = strict || row.flag == 1;
      const std::string top = fingerprint(&dataset, key), inside = fingerprint(nested, key);
      // Deletions must empty the nested item as well; the top-level check has exceptions for the
      // two mark attributes.
      if (isDeletion(row)) {
        EXPECT_EQ(inside, applies ? "<absent>" : nestedBefore[i]);
        // The processed marks are written after the table pass.
        if (key == DCM_PatientIdentityRemoved) {
          EXPECT_EQ(top, "=YES");
        } else if (key == DCM_DeidentificationMethod) {
          // Without pseudonym or model mark, only strict mode writes the method text; non-strict
          // leaves the deleted attribute absent.
          EXPECT_EQ(top, strict ? "=" + std::string(kDeidentificationMethod) : "<absent>");
        } else {
          EXPECT_EQ(top, applies ? "<absent>" : before[i]);
        }
        continue;
      }
      // Holds for UID rows too: both levels held the same old UID, so both get the same new one.
      EXPECT_EQ(inside, top) << "an occurrence inside an item comes out as the top-level one";
      // UID rows carry flag 1 in the list, yet only strict mode gives a new UID; non-strict keeps
      // the old value.
      if (isUidRow(row)) {
        if (strict) {
          EXPECT_NE(top, before[i]);
          EXPECT_TRUE(isValidUid(text(&dataset, key).c_str())) << top;
        } else {
          EXPECT_EQ(top, before[i]);
        }
      } else if (before[i].compare(0, 2, "SQ") == 0) {
        EXPECT_EQ(top, before[i]) << "a sequence holds no text to replace";
      } else if (strcmp(row.replacement, "19000101") == 0) {
        EXPECT_EQ(top, "=19800101");
      } else if (!applies) {
        EXPECT_EQ(top, before[i]);
      } else if (strncmp(row.replacement, "19700101", 8) == 0) {
        // Worked: input 20230815 with replacement 19700101 gives "2023" + "0101" = 20230101; the
        // date-time 20230815123456.5 gives "2023" + "0101000000.00".
        EXPECT_EQ(top, "=" + inputs[i].substr(0, 4) + std::string(row.replacement + 4));
      } else {
        // The plain replacement: names become ANONYMOUS, and time rows become 000000.00 whatever
        // they held.
        EXPECT_EQ(top, "=" + std::string(row.replacement));
      }
    }

    // Private rows are checked at each level against the creators that level was given above.
    for (DcmItem *item : {static_cast<DcmItem *>(&dataset), nested}) {
      SCOPED_TRACE(item == nested ? "private rows inside the item" : "private rows at the top level");
      std::set<std::pair<Uint16, std::string>> creators;
      for (const ReferencePrivateRow &row : kReferencePrivateRows) {
        const bool applies = strict || row.flag == 1;
        const DcmTagKey key(row.group, privateElementAtStart(row));
        // For the creator row the key is the creator element itself, so it goes only in strict
        // mode; the group-length key (6301,0000) goes in both modes.
        EXPECT_EQ(has(item, key), !applies) << key.toString();
        // The row with a null creator is skipped; each block's neighbour at offset 0x30 must
        // survive in both modes.
        if (row.creator && creators.insert({row.group, row.creator}).second) {
          EXPECT_EQ(text(item, DcmTagKey(row.group, static_cast<Uint16>(row.startBlock << 8 | 0x30))),
                    "NEIGHBOUR");
        }
      }
      // Only the creator element of the strict-only block goes.
      EXPECT_EQ(text(item, DcmTagKey(0x7FE1, 0x0011)), "KRETZ_US");
      // The creator elements of the three both-mode blocks stay in both modes even though data
      // elements in their blocks are deleted.
      EXPECT_EQ(text(item, DcmTagKey(0x8001, 0x0011)), "KRETZ_US");
      EXPECT_EQ(text(item, DcmTagKey(0x0035, 0x0010)), "CALVIX_PRIVATE");
    }
  }
}

// ---- Value rules ----

struct ValueCase {
  const char *name;
  DcmTagKey key;
  const char *input;   // null: the attribute is missing
  const char *strict;  // the value afterwards; "<absent>" when missing
  const char *nonStrict;
};

// Dates keep their year and become the first of January, date-times become
// midnight of that day, the birth date the first of January of its decade;
// values that the rows would not recognise stay or get the plain
// replacement, and missing or empty attributes are never created or filled.
// The same holds for an attribute that stands only inside an item of a
// sequence inside an item, by its own value.
TEST(AnonymizeValues, DatesTimesBirthDatesAndShortValues) {
  // Each case gives the input and the expected result per mode; strict-only rows leave the input
  // unchanged in non-strict mode.
  const ValueCase cases[] = {
      {"study date keeps its year", DCM_StudyDate, "20230815", "20230101", "20230815"},
      {"series date keeps its year", DCM_SeriesDate, "20230817", "20230101", "20230817"},
      {"content date", DCM_ContentDate, "19991231", "19990101", "19991231"},
      {"admitting date in both modes", DCM_AdmittingDate, "20230815", "20230101", "20230101"},
      {"a year alone gains the first of January", DCM_AdmittingDate, "2023", "20230101", "20230101"},
      {"a value shorter than a year stays", DCM_AdmittingDate, "202", "202", "202"},
      {"several dates become one", DCM_AdmittingDate, "20230815\\20230816", "20230101", "20230101"},
      {"date-time with zone", DCM_AcquisitionDateTime, "20230815123456.123456+0200", "20230101000000.00",
       "20230815123456.123456+0200"},
      {"time", DCM_StudyTime, "123456.789", "000000.00", "000000.00"},
      {"birth date: its decade", DCM_PatientBirthDate, "19850815", "19800101", "19800101"},
      {"birth date at a decade's end", DCM_PatientBirthDate, "19891231", "19800101", "19800101"},
      {"birth date of a year alone", DCM_PatientBirthDate, "1985", "19000101", "19000101"},
      {"birth date of nine characters", DCM_PatientBirthDate, "198508150", "19000101", "19000101"},
      {"patient sex", DCM_PatientSex, "F", "O", "F"},
      {"accession number", DCM_AccessionNumber, "A123", "0", "A123"},
      {"referring physician", DCM_ReferringPhysicianName, "Who^Doctor", "ANONYMOUS", "Who^Doctor"},
      {"patient name", DCM_PatientName, "Doe^Jane", "ANONYMOUS", "ANONYMOUS"},
      {"empty patient name stays empty", DCM_PatientName, "", "", ""},
      {"missing patient name is not created", DCM_PatientName, nullptr, "<absent>", "<absent>"},
      {"missing study date is not created", DCM_StudyDate, nullptr, "<absent>", "<absent>"},
      {"patient id", DCM_PatientID, "12345", "000000", "000000"},
  };
  // Each case runs four times: both modes, at the top level and two items down.
  for (const ValueCase &c : cases) {
    for (bool strict : {true, false}) {
      for (bool nested : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", " + modeName(strict) + (nested ? ", two items down" : ""));
        DcmDataset dataset;
        DcmItem *item = &dataset;
        // Two levels: an item of the holder sequence holding a ReferencedInstanceSequence item,
        // which carries the attribute.
        if (nested) item = addHolderItem(addHolderItem(&dataset), DCM_ReferencedInstanceSequence);
        // A null input leaves the attribute out entirely, for the "not created" cases.
        if (c.input) {
          ASSERT_TRUE(item->putAndInsertString(DcmTag(c.key), c.input).good());
        }
        anonymize(&dataset, strict);
        // Looked up again after the pass, like the other tests; a missing item fails the ASSERT
        // instead of dereferencing null.
        if (nested) item = firstItem(firstItem(&dataset, kHolder), DCM_ReferencedInstanceSequence);
        ASSERT_NE(item, nullptr);
        // text gives "<absent>" for a missing attribute, matching the "<absent>" expectations.
        EXPECT_EQ(text(item, c.key), strict ? c.strict : c.nonStrict);
        if (nested) {
          // The nested case must not gain a copy at the top level.
          EXPECT_EQ(text(&dataset, c.key), "<absent>") << "nothing is created at the top level";
        }
      }
    }
  }
}

// ---- New UIDs ----

namespace {

// Every call writes the same patient, study and series values; only the SOP instance UID varies,
// as between two files of one study.
void putStudy(DcmDataset *dataset, const char *sopInstance) {
  dataset->putAndInsertString(DCM_PatientName, "Doe^Jane");
  dataset->putAndInsertString(DCM_PatientID, "PID-77");
  dataset->putAndInsertString(DCM_StudyDate, "20230815");
  dataset->putAndInsertString(DCM_StudyTime, "101112");
  dataset->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.9.7.100");
  dataset->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.9.7.200");
  dataset->putAndInsertString(DCM_SOPInstanceUID, sopInstance);
}

}  // namespace

// Two files of one study get one new study and series UID, different new
// instance UIDs, and a reference to the other file's instance follows it,
// at the top level and inside items; a second run gives the same UIDs;
// non-strict mode keeps them.
TEST(AnonymizeUids, OneStudyOneNewStudyUidAndStableAcrossRuns) {
  // Two instance UIDs of one study; the second file refers to the first one's instance.
  const char *first = "1.2.826.0.1.3680043.9.7.301";
  const char *second = "1.2.826.0.1.3680043.9.7.302";
  // Builds one file's data set, anonymizes it, checks that nested copies match the top level, and
  // returns the four UIDs.
  auto run = [&](const char *sop, bool strict) {
    DcmDataset dataset;
    putStudy(&dataset, sop);
    // Each run refers to the first instance, so run(first) refers to itself.
    dataset.putAndInsertString(DCM_ReferencedSOPInstanceUID, first);
    DcmItem *series = addHolderItem(&dataset);
    series->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.9.7.200");
    // The same reference and series UID two items down check that nested occurrences get the same
    // new UIDs.
    addHolderItem(series, DCM_ReferencedInstanceSequence)->putAndInsertString(DCM_ReferencedSOPInstanceUID, first);
    anonymize(&dataset, strict);
    series = firstItem(&dataset, kHolder);
    DcmItem *instance = firstItem(series, DCM_ReferencedInstanceSequence);
    EXPECT_EQ(text(series, DCM_SeriesInstanceUID), text(&dataset, DCM_SeriesInstanceUID));
    EXPECT_EQ(text(instance, DCM_ReferencedSOPInstanceUID), text(&dataset, DCM_ReferencedSOPInstanceUID));
    return std::make_tuple(text(&dataset, DCM_StudyInstanceUID), text(&dataset, DCM_SeriesInstanceUID),
                           text(&dataset, DCM_SOPInstanceUID), text(&dataset, DCM_ReferencedSOPInstanceUID));
  };
  // Both files are processed on their own, with no state passed between the calls.
  const auto a = run(first, true), b = run(second, true);
  // Same old UID and same patient and study data give the same new study and series UIDs.
  EXPECT_EQ(std::get<0>(a), std::get<0>(b));
  EXPECT_EQ(std::get<1>(a), std::get<1>(b));
  EXPECT_NE(std::get<2>(a), std::get<2>(b));
  EXPECT_NE(std::get<0>(a), "1.2.826.0.1.3680043.9.7.100");
  EXPECT_NE(std::get<2>(a), first);
  // b's reference has the same old UID and the same inputs as a's instance UID, so it derives to
  // a's new instance UID.
  EXPECT_EQ(std::get<3>(b), std::get<2>(a)) << "the reference points to the first file's new UID";
  for (const std::string &uid : {std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<2>(b)})
    EXPECT_TRUE(isValidUid(uid.c_str())) << uid;
  // A repeat run must reproduce the tuple exactly, so the derivation may depend only on the data
  // set's values.
  EXPECT_EQ(run(first, true), a) << "a second run";
  EXPECT_EQ(run(second, true), b) << "a second run";

  // Non-strict mode keeps all three original UIDs.
  const auto kept = run(first, false);
  EXPECT_EQ(std::get<0>(kept), "1.2.826.0.1.3680043.9.7.100");
  EXPECT_EQ(std::get<1>(kept), "1.2.826.0.1.3680043.9.7.200");
  EXPECT_EQ(std::get<2>(kept), first);
}

// A new UID derives from the old one, the patient name, the study date-time
// (YYMMDD of a full date and HHMM, or the date alone without a time) and the
// patient id, or the birth date without one: all as the data set brought
// them in, before the replacement rows change them.
TEST(AnonymizeUids, DerivedFromThePatientAndStudyAsTheyCameIn) {
  // dateTime and person are the expected date-time and person arguments of makeDerivedUid for each
  // input.
  struct {
    const char *studyDate, *studyTime, *patientId, *birthDate;
    const char *dateTime, *person;
  } cases[] = {
      {"20230815", "101112", "PID-77", "19850815", "2308151011", "PID-77"},
      {"230815", "1011", "PID-77", "", "2308151011", "PID-77"},
      {"20230815", "", "PID-77", "", "20230815", "PID-77"},
      {"20230815101112", "", "PID-77", "", "2023081510", "PID-77"},
      {"20230815", "101112", "", "19850815", "2308151011", "19850815"},
      {"", "1011", "", "", "1011", ""},
  };
  const char *oldUid = "1.2.826.0.1.3680043.9.7.100";
  // Worked, first case: 20230815 and 101112 give "230815" + "1011" = "2308151011"; the fifth case
  // has no patient id, so the birth date 19850815 stands in.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.studyDate) + " " + c.studyTime + " " + c.patientId);
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_PatientName, "Doe^Jane");
    dataset.putAndInsertString(DCM_StudyInstanceUID, oldUid);
    // An empty string in a case means the attribute is left out.
    if (*c.studyDate) dataset.putAndInsertString(DCM_StudyDate, c.studyDate);
    if (*c.studyTime) dataset.putAndInsertString(DCM_StudyTime, c.studyTime);
    if (*c.patientId) dataset.putAndInsertString(DCM_PatientID, c.patientId);
    if (*c.birthDate) dataset.putAndInsertString(DCM_PatientBirthDate, c.birthDate);
    // Strict mode, where UID rows apply.
    anonymize(&dataset, true);
    // Strict mode turns the name into ANONYMOUS and the birth date into 19800101, so a match shows
    // the UID was derived from the incoming values.
    const std::string expected = makeDerivedUid(oldUid, "Doe^Jane", c.dateTime, c.person);
    EXPECT_EQ(text(&dataset, DCM_StudyInstanceUID), expected);
  }
}

// ---- Private blocks ----

namespace {

// Where a creator element goes: its block number as element (gggg,00bb), its text, and its level.
struct CreatorAt {
  Uint16 element;
  const char *creator;
  bool nested;  // inside an item of the holder sequence
};

// Each nested creator gets its own new item of the holder sequence, since addHolderItem appends
// one per call.
void putCreators(DcmDataset *dataset, Uint16 group, const std::vector<CreatorAt> &creators) {
  for (const CreatorAt &c : creators) {
    DcmItem *item = c.nested ? addHolderItem(dataset) : dataset;
    putAny(item, privateTag(group, c.element, nullptr), c.creator);
  }
}

// Creator elements from block 0x10 up to lastBlock, all holding creator.
std::vector<CreatorAt> everyBlockTakenBy(const char *creator, Uint16 lastBlock = 0xFF) {
  std::vector<CreatorAt> out;
  // Uint16 lets the loop reach 0xFF and stop; the default fills all 240 blocks 0x10..0xFF.
  for (Uint16 e = 0x10; e <= lastBlock; ++e) out.push_back({e, creator, false});
  return out;
}

}  // namespace

// findPrivateCreatorBlock gives the block holding the creator, or else the first free block at or
// above start, or kNoPrivateBlock when none is free.
TEST(AnonymizePrivate, FindPrivateCreatorBlock) {
  struct {
    const char *name;
    std::vector<CreatorAt> creators;
    const char *creator;
    Uint8 start;
    Uint16 expected;
  } cases[] = {
      {"empty group: the start block", {}, "KRETZ_US", 0x11, 0x11},
      {"creator in an unusual block", {{0x10, "OTHER", false}, {0x11, "KRETZ_PRIVATE", false}}, "KRETZ_PRIVATE", 0x10,
       0x11},
      {"creator below the start block", {{0x10, "KRETZ_US", false}}, "KRETZ_US", 0x11, 0x10},
      {"first free block after taken ones", {{0x10, "A", false}, {0x11, "B", false}}, "KRETZ_PRIVATE", 0x10, 0x12},
      {"a taken block below the start does not move it", {{0x10, "A", false}}, "KRETZ_US", 0x11, 0x11},
      {"a gap is the first free block", {{0x11, "A", false}, {0x13, "B", false}}, "KRETZ_US", 0x11, 0x12},
      {"the comparison is exact", {{0x10, "calvix_private", false}}, "CALVIX_PRIVATE", 0x10, 0x11},
      {"creator inside a sequence item", {{0x12, "CALVIX_PRIVATE", true}}, "CALVIX_PRIVATE", 0x10, 0x12},
      {"a nested element is read before a top-level one of the same tag",
       {{0x10, "CALVIX_PRIVATE", false}, {0x10, "OTHER", true}}, "CALVIX_PRIVATE", 0x10, 0x11},
      {"every block taken", everyBlockTakenBy("OTHER"), "CALVIX_PRIVATE", 0x10, kNoPrivateBlock},
      {"the last block is free", everyBlockTakenBy("OTHER", 0xFE), "CALVIX_PRIVATE", 0x10, 0xFF},
  };
  // Every case uses group 0035 on a fresh data set.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DcmDataset dataset;
    putCreators(&dataset, 0x0035, c.creators);
    EXPECT_EQ(findPrivateCreatorBlock(&dataset, 0x0035, c.creator, c.start), c.expected);
  }
  // Block in the high byte, offset in the low byte.
  EXPECT_EQ(makePrivateElement(0x11, 0x01), 0x1101);
  EXPECT_EQ(makePrivateElement(0xFF, 0x25), 0xFF25);
}

// The strict-only block follows its creator wherever it stands; the group
// length goes in both modes.
TEST(AnonymizePrivate, KretzPrivateCreatorInAnUnusualBlock) {
  // The strict-only rows' offsets moved to block 0x11, where the creator stands, plus that creator
  // element 0x0011.
  const Uint16 deleted[] = {0x1110, 0x1111, 0x1112, 0x1113, 0x1122, 0x1123, 0x1124, 0x1125, 0x0011};
  // Offsets no row names in block 0x11, the other creator's block 0x10 elements, and its creator
  // element 0x0010.
  const Uint16 kept[] = {0x1114, 0x1121, 0x1126, 0x1010, 0x1011, 0x0010};
  for (bool strict : {true, false}) {
    SCOPED_TRACE(modeName(strict));
    DcmDataset dataset;
    // The group length row of 6301; it goes in both modes.
    putAny(&dataset, dictionaryTag(0x6301, 0x0000), "100");
    putCreators(&dataset, 0x6301, {{0x10, "OTHER", false}, {0x11, "KRETZ_PRIVATE", false}});
    // Elements at or below 0xFF are creator elements, already written by putCreators.
    for (Uint16 e : deleted)
      if (e > 0xFF) putAny(&dataset, privateTag(0x6301, e, "KRETZ_PRIVATE"), "SECRET");
    for (Uint16 e : kept)
      if (e > 0xFF) putAny(&dataset, privateTag(0x6301, e, e < 0x1100 ? "OTHER" : "KRETZ_PRIVATE"), "KEPT");
    anonymize(&dataset, strict);
    // The strict-only rows and creator element go in strict mode only.
    for (Uint16 e : deleted) EXPECT_EQ(has(&dataset, DcmTagKey(0x6301, e)), !strict) << std::hex << e;
    for (Uint16 e : kept) EXPECT_TRUE(has(&dataset, DcmTagKey(0x6301, e))) << std::hex << e;
    EXPECT_FALSE(has(&dataset, DcmTagKey(0x6301, 0x0000)));
  }
}

// With its creator absent and (7FE1,0011) free, the row names (7FE1,1101):
// an element there goes, another creator's block stays.
TEST(AnonymizePrivate, AbsentCreatorTargetsTheFreeStartBlock) {
  DcmDataset dataset;
  // Block 0x10 is taken by another creator, so the absent creator's start block 0x11 is the first
  // free one.
  putCreators(&dataset, 0x7FE1, {{0x10, "OTHER", false}});
  putAny(&dataset, privateTag(0x7FE1, 0x1001, "OTHER"), "KEPT");
  // No creator element exists for block 0x11, so these elements have no owner in the data set.
  putAny(&dataset, privateTag(0x7FE1, 0x1101, nullptr), "ORPHAN");
  putAny(&dataset, privateTag(0x7FE1, 0x1102, nullptr), "ORPHAN");
  // Non-strict is enough: the row for this group carries flag 1.
  anonymize(&dataset, false);
  EXPECT_FALSE(has(&dataset, DcmTagKey(0x7FE1, 0x1101)));
  // Offset 0x02 is named by no row, so it stays.
  EXPECT_TRUE(has(&dataset, DcmTagKey(0x7FE1, 0x1102)));
  EXPECT_EQ(text(&dataset, DcmTagKey(0x7FE1, 0x1001)), "KEPT");
  EXPECT_EQ(text(&dataset, DcmTagKey(0x7FE1, 0x0010)), "OTHER");
}

// A creator that stands only inside a sequence item names its block there.
TEST(AnonymizePrivate, CreatorInsideASequenceItem) {
  DcmDataset dataset;
  DcmItem *item = addHolderItem(&dataset);
  // The creator sits at block 0x12 of the item, so the row offsets 0x11, 0x13 and 0x15 land at
  // 0x1211, 0x1213 and 0x1215.
  putAny(item, privateTag(0x0035, 0x0012, nullptr), "CALVIX_PRIVATE");
  putAny(item, privateTag(0x0035, 0x1211, "CALVIX_PRIVATE"), "SECRET");
  // Offset 0x12 is named by no row.
  putAny(item, privateTag(0x0035, 0x1212, "CALVIX_PRIVATE"), "KEPT");
  anonymize(&dataset, false);
  item = firstItem(&dataset, kHolder);
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(has(item, DcmTagKey(0x0035, 0x1211)));
  EXPECT_EQ(text(item, DcmTagKey(0x0035, 0x1212)), "KEPT");
  // The creator element of a both-mode block stays.
  EXPECT_EQ(text(item, DcmTagKey(0x0035, 0x0012)), "CALVIX_PRIVATE");
}

// Private blocks belong to the item that holds their creator. A creator of
// another maker at the same element inside an earlier sequence must neither
// hide the block at the top level nor lose its own data.
TEST(AnonymizePrivate, EachItemResolvesItsOwnBlocks) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(modeName(strict));
    DcmDataset dataset;
    // At the top level this creator owns block 0x10, so (0035,1011) there is deleted.
    putAny(&dataset, privateTag(0x0035, 0x0010, nullptr), "CALVIX_PRIVATE");
    putAny(&dataset, privateTag(0x0035, 0x1011, "CALVIX_PRIVATE"), "SECRET");
    putAny(&dataset, privateTag(0x6301, 0x0010, nullptr), "KRETZ_PRIVATE");
    putAny(&dataset, privateTag(0x6301, 0x1010, "KRETZ_PRIVATE"), "SECRET");
    DcmItem *item = addHolderItem(&dataset);
    // In the item, block 0x10 belongs to another creator, so (0035,1011) there stays and the
    // creator's block in the item is 0x11.
    putAny(item, privateTag(0x0035, 0x0010, nullptr), "OTHER");
    putAny(item, privateTag(0x0035, 0x1011, "OTHER"), "KEPT");
    putAny(item, privateTag(0x0035, 0x0011, nullptr), "CALVIX_PRIVATE");
    putAny(item, privateTag(0x0035, 0x1111, "CALVIX_PRIVATE"), "SECRET");
    // In the item, block 0x10 of 6301 belongs to another creator and stays in both modes, while
    // the top-level block goes only in strict mode.
    putAny(item, privateTag(0x6301, 0x0010, nullptr), "OTHER");
    putAny(item, privateTag(0x6301, 0x1010, "OTHER"), "KEPT");
    // The other way round: the block found first (in the item) is another
    // maker's at the top level.
    putAny(item, privateTag(0x7FE1, 0x0011, nullptr), "KRETZ_US");
    // The item owns block 0x11 of 7FE1, so (7FE1,1101) goes there while the top-level block 0x11
    // of another creator stays.
    putAny(item, privateTag(0x7FE1, 0x1101, "KRETZ_US"), "SECRET");
    putAny(&dataset, privateTag(0x7FE1, 0x0011, nullptr), "OTHER");
    putAny(&dataset, privateTag(0x7FE1, 0x1101, "OTHER"), "KEPT");

    // Each level must use only its own creators; the assertions below check both directions.
    anonymize(&dataset, strict);
    item = firstItem(&dataset, kHolder);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(has(&dataset, DcmTagKey(0x0035, 0x1011)));
    EXPECT_FALSE(has(item, DcmTagKey(0x0035, 0x1111)));
    EXPECT_EQ(text(item, DcmTagKey(0x0035, 0x1011)), "KEPT");
    EXPECT_EQ(text(item, DcmTagKey(0x0035, 0x0010)), "OTHER");
    // The top-level strict-only block and its creator element remain in non-strict mode.
    EXPECT_EQ(has(&dataset, DcmTagKey(0x6301, 0x1010)), !strict);
    EXPECT_EQ(has(&dataset, DcmTagKey(0x6301, 0x0010)), !strict);
    EXPECT_EQ(text(item, DcmTagKey(0x6301, 0x1010)), "KEPT");
    EXPECT_EQ(text(item, DcmTagKey(0x6301, 0x0010)), "OTHER");
    EXPECT_FALSE(has(item, DcmTagKey(0x7FE1, 0x1101)));
    EXPECT_EQ(text(&dataset, DcmTagKey(0x7FE1, 0x1101)), "KEPT");
  }
}

// With every block of the group held by other creators there is no block
// for an absent creator: its rows touch nothing, in particular not the
// creator elements (gggg,00xx) that a wrap to block 0 would name.
TEST(AnonymizePrivate, EveryBlockTakenTouchesNothing) {
  // Every block of the three groups is given to another creator, so no row's creator can be found
  // or placed.
  for (bool strict : {true, false}) {
    SCOPED_TRACE(modeName(strict));
    DcmDataset dataset;
    for (Uint16 group : {Uint16(0x0035), Uint16(0x6301), Uint16(0x7FE1)}) {
      putCreators(&dataset, group, everyBlockTakenBy("OTHER"));
      // Offsets that rows name in blocks 0x10 and 0x11, all owned by the other creator.
      for (Uint16 e : {0x1001, 0x1011, 0x1110, 0x1101, 0x1013}) putAny(&dataset, privateTag(group, e, "OTHER"), "KEPT");
    }
    // card counts top-level elements only, so the difference is exactly what the pass adds.
    const unsigned long before = dataset.card();
    anonymize(&dataset, strict);
    // The three marks always, plus the method text in strict mode.
    EXPECT_EQ(dataset.card(), before + (strict ? 4u : 3u)) << "only the marks are added";
    for (Uint16 group : {Uint16(0x0035), Uint16(0x6301), Uint16(0x7FE1)})
      for (Uint16 e = 0x10; e <= 0xFF; ++e) EXPECT_EQ(text(&dataset, DcmTagKey(group, e)), "OTHER");
  }
}

// ---- Content tree, nested pixel data, overlays ----

TEST(AnonymizeStructure, ContentTreeKeptOnlyForStructuredReportsInNonStrictMode) {
  // kept tells whether any ContentSequence should survive, at any depth.
  struct {
    const char *name;
    const char *sopClass;
    Sint32 frames;
    bool strict;
    bool kept;
  } cases[] = {
      {"structured report, non-strict", "1.2.840.10008.5.1.4.1.1.88.11", 0, false, true},
      {"structured report, strict", "1.2.840.10008.5.1.4.1.1.88.11", 0, true, false},
      {"structured report with frames counts as none", "1.2.840.10008.5.1.4.1.1.88.11", 1, false, false},
      {"image, non-strict", "1.2.840.10008.5.1.4.1.1.2", 0, false, false},
      {"image, strict", "1.2.840.10008.5.1.4.1.1.2", 0, true, false},
      {"shorter than the prefix", "1.2.840.10008.5.1.4.1.1.8", 0, false, false},
      {"no SOP class", "", 0, false, false},
  };
  // A structured-report class with frames 0 in non-strict mode is the only case that keeps the
  // tree.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DcmDataset dataset;
    // An empty SOP class means the attribute is left out.
    if (*c.sopClass) dataset.putAndInsertString(DCM_SOPClassUID, c.sopClass);
    DcmItem *content = nullptr;
    // A top-level tree with text and a deeper ContentSequence, plus another tree inside the holder
    // item.
    dataset.findOrCreateSequenceItem(DCM_ContentSequence, content, -2);
    content->putAndInsertString(DCM_TextValue, "finding");
    DcmItem *deeper = nullptr;
    content->findOrCreateSequenceItem(DCM_ContentSequence, deeper, -2);
    addHolderItem(&dataset)->findOrCreateSequenceItem(DCM_ContentSequence, deeper, -2);
    // The frame count is passed through, so a frame count of 1 makes a structured report count as
    // not one.
    anonymize(&dataset, c.strict, nullptr, c.frames);
    EXPECT_EQ(has(&dataset, DCM_ContentSequence), c.kept);
    DcmStack stack;
    // OFTrue searches into items, so "not kept" also requires the tree in the holder item to be
    // gone.
    EXPECT_EQ(dataset.search(DCM_ContentSequence, stack, ESM_fromHere, OFTrue).good(), c.kept) << "at any depth";
  }
}

// A top-level sequence with PixelData in an item at any depth goes whole, in
// both modes; the top-level PixelData and sequences without pixel data stay.
TEST(AnonymizeStructure, SequencesWithNestedPixelDataGoWhole) {
  // A private sequence whose items carry pixel data.
  const DcmTagKey privateSequence(0x0009, 0x1010);
  for (bool strict : {true, false}) {
    SCOPED_TRACE(modeName(strict));
    DcmDataset dataset;
    Uint8 pixels[4] = {1, 2, 3, 4};
    dataset.putAndInsertUint8Array(DCM_PixelData, pixels, 4);
    // The creator at (0009,0010) owns block 0x10, so (0009,1010) is its element.
    dataset.putAndInsertString(DcmTag(0x0009, 0x0010, nullptr), "SOME MAKER");
    DcmTag sequenceTag(0x0009, 0x1010, "SOME MAKER");
    // Forcing SQ makes the private tag a sequence whatever the dictionary knows of it.
    sequenceTag.setVR(DcmVR(EVR_SQ));
    DcmItem *item = nullptr;
    dataset.findOrCreateSequenceItem(sequenceTag, item, -2);
    ASSERT_NE(item, nullptr);
    item->putAndInsertUint8Array(DCM_PixelData, pixels, 4);
    // Two levels down in another sequence.
    DcmItem *outer = addHolderItem(&dataset, DCM_ReferencedInstanceSequence);
    // Pixel data two items down in a sequence no row names, so only its nested pixel data can
    // remove it.
    DcmItem *inner = nullptr;
    outer->findOrCreateSequenceItem(DCM_PurposeOfReferenceCodeSequence, inner, -2);
    inner->putAndInsertUint8Array(DCM_PixelData, pixels, 4);
    // A sequence without pixel data.
    addHolderItem(&dataset)->putAndInsertString(DCM_CodeValue, "KEPT");

    // Both modes must give the same result.
    anonymize(&dataset, strict);
    EXPECT_FALSE(has(&dataset, privateSequence));
    EXPECT_FALSE(has(&dataset, DCM_ReferencedInstanceSequence));
    EXPECT_TRUE(has(&dataset, DCM_PixelData));
    // The holder keeps its one item and code value, as no pixel data lies inside it.
    EXPECT_EQ(fingerprint(&dataset, kHolder), "SQ[KEPT]");
  }
}

// Overlays and curves are repeating groups: a second overlay (6002) holds
// a label bitmap and a comment as well as the first, and loses them alike,
// in every even group of the ranges, inside sequence items too. What the
// table does not name (the overlay's rows) stays.
TEST(AnonymizeStructure, EveryOverlayAndCurveGroupLosesItsData) {
  // Both modes; a fresh data set each time.
  for (const bool strict : {false, true}) {
    DcmDataset dataset;
    DcmItem *nested = nullptr;
    // Each group is also put inside an item, so repeating-group handling must reach nested levels.
    ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, nested, -2).good());
    for (DcmItem *item : {static_cast<DcmItem *>(&dataset), nested}) {
      for (Uint16 group : {Uint16(0x6000), Uint16(0x6002), Uint16(0x601E)}) {
        // (gggg,0010) is named by no row, so it must stay and shows the group itself was not
        // removed.
        item->putAndInsertUint16(DcmTag(group, 0x0010), 2);
        putAny(item, DcmTag(group, 0x3000, DcmVR(EVR_OW)), "xx");
        // The comment (gggg,4000) must go in every overlay group.
        item->putAndInsertString(DcmTag(group, 0x4000), "Doe^Jane drawn here");
      }
      // Curve data (gggg,3000) in even 50xx groups goes as well.
      for (Uint16 group : {Uint16(0x5000), Uint16(0x5002), Uint16(0x501E)})
        putAny(item, DcmTag(group, 0x3000, DcmVR(EVR_OW)), "xx");
    }
    anonymize(&dataset, strict);
    for (DcmItem *item : {static_cast<DcmItem *>(&dataset), nested}) {
      for (Uint16 group : {Uint16(0x6000), Uint16(0x6002), Uint16(0x601E)}) {
        SCOPED_TRACE(group);
        EXPECT_FALSE(has(item, DcmTagKey(group, 0x3000)));
        EXPECT_FALSE(has(item, DcmTagKey(group, 0x4000)));
        // Only the rows' own elements go, not the whole group.
        EXPECT_TRUE(has(item, DcmTagKey(group, 0x0010)));
      }
      for (Uint16 group : {Uint16(0x5000), Uint16(0x5002), Uint16(0x501E)})
        EXPECT_FALSE(has(item, DcmTagKey(group, 0x3000))) << group;
    }
  }
}

// ---- Processed marks ----

// A data set without any attribute of the table gains only the marks.
TEST(AnonymizeMarks, WhatEachCallWrites) {
  // method and frameCount are the expected values, null meaning absent.
  struct {
    const char *name;
    bool strict, modelMark;
    const char *pseudonym;
    Sint32 frames;
    const char *method;
    const char *frameCount;
  } cases[] = {
      {"strict", true, false, nullptr, 1, kDeidentificationMethod, nullptr},
      {"strict, empty pseudonym", true, false, "", 0, kDeidentificationMethod, nullptr},
      {"strict with a pseudonym", true, false, "P7.dcm", 1, nullptr, nullptr},
      {"non-strict", false, false, nullptr, 1, nullptr, nullptr},
      // The skyvar mark's files always name their method.
      {"model mark", false, true, nullptr, 1, kNonStrictMethod, nullptr},
      {"model mark, strict", true, true, nullptr, 1, kDeidentificationMethod, nullptr},
      {"model mark, strict with a pseudonym", true, true, "P7.dcm", 1, kPseudonymMethod, nullptr},
      {"model mark with a pseudonym", false, true, "P7.dcm", 1, kPseudonymMethod, nullptr},
      {"twelve frames", true, false, nullptr, 12, kDeidentificationMethod, "12"},
      {"no pixel work", false, false, nullptr, 0, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DcmDataset dataset;
    // An empty data set: every attribute afterwards was written by the pass.
    anonymize(&dataset, c.strict, c.pseudonym, c.frames, c.modelMark);
    EXPECT_EQ(text(&dataset, DCM_PatientIdentityRemoved), kIdentityRemovedMark);
    EXPECT_EQ(text(&dataset, DCM_LongitudinalTemporalInformationModified), "MODIFIED");
    EXPECT_EQ(text(&dataset, DCM_BurnedInAnnotation), "NO");
    EXPECT_EQ(text(&dataset, DCM_DeidentificationMethod), c.method ? c.method : "<absent>");
    // The model name comes only with the model mark.
    EXPECT_EQ(text(&dataset, DCM_ManufacturerModelName), c.modelMark ? kSkyvarModelMark : "<absent>");
    // The model name makes the equipment's Manufacturer required; it may be empty.
    EXPECT_EQ(text(&dataset, DCM_Manufacturer), c.modelMark ? "" : "<absent>");
    EXPECT_EQ(text(&dataset, DCM_NumberOfFrames), c.frameCount ? c.frameCount : "<absent>");
    // A non-empty pseudonym writes PatientID and PatientName; "" counts as none and still lets
    // strict mode write the method.
    const unsigned long pseudonymAttributes = (c.pseudonym && *c.pseudonym) ? 2 : 0;
    // Worked: "twelve frames" gives 3 + 1 + 0 + 1 + 0 = 5; "model mark, strict with a pseudonym"
    // gives 3 + 1 + 2 + 0 + 2 = 8.
    EXPECT_EQ(dataset.card(),
              3u + (c.method != nullptr) + 2 * c.modelMark + (c.frameCount != nullptr) + pseudonymAttributes);
  }
}

// Marks replace what the data set held: an old "NO" or model name, or a
// method of another tool.
TEST(AnonymizeMarks, ReplaceExistingValues) {
  DcmDataset dataset;
  dataset.putAndInsertString(DCM_PatientIdentityRemoved, "NO");
  dataset.putAndInsertString(DCM_DeidentificationMethod, "someone else");
  dataset.putAndInsertString(DCM_ManufacturerModelName, "MODEL X");
  dataset.putAndInsertString(DCM_BurnedInAnnotation, "YES");
  dataset.putAndInsertString(DCM_NumberOfFrames, "3");
  dataset.putAndInsertString(DCM_Manufacturer, "ACME");
  // Non-strict, frames 3, model mark on; the method is then the non-strict text.
  anonymize(&dataset, false, nullptr, 3, true);
  EXPECT_EQ(text(&dataset, DCM_PatientIdentityRemoved), "YES");
  EXPECT_EQ(text(&dataset, DCM_DeidentificationMethod), kNonStrictMethod);
  // An existing Manufacturer stays; an empty one is written only when absent.
  EXPECT_EQ(text(&dataset, DCM_Manufacturer), "ACME");
  // The model name is overwritten with the mark's text.
  EXPECT_EQ(text(&dataset, DCM_ManufacturerModelName), "CALVIX SKYVAR");
  EXPECT_EQ(text(&dataset, DCM_BurnedInAnnotation), "NO");
  // The frame count passed in equals the old value, which stays "3".
  EXPECT_EQ(text(&dataset, DCM_NumberOfFrames), "3");
}

// ---- Pseudonym ----

TEST(AnonymizePseudonym, FileNameGivesPatientAndAccession) {
  struct {
    const char *pseudonym;
    const char *patientId, *patientName;
    const char *strictAccession, *nonStrictAccession;
  } cases[] = {
      {"P7_S2_0042_x.dcm", "P7", "P7^S2", "0042", "0042"},
      {"P7.dcm", "P7", "P7^", "0", "ACC-1"},
      {"P7__0042", "P7", "P7^", "0042", "0042"},
      {"P7_S2", "P7", "P7^S2", "0", "ACC-1"},
      {"P7_S2.dcm.dcm", "P7", "P7^S2", "0", "ACC-1"},
      {"P7_S2.DCM", "P7", "P7^S2.DCM", "0", "ACC-1"},
      {"P7_S2_0042_x_y_z", "P7", "P7^S2", "0042", "0042"},
      {".dcm", "000000", "ANONYMOUS", "0", "ACC-1"},
  };
  // Worked: "P7_S2_0042_x.dcm" gives id P7, name P7^S2 and accession 0042 in both modes; ".dcm"
  // leaves nothing, so the plain replacements apply.
  for (const auto &c : cases) {
    for (bool strict : {true, false}) {
      SCOPED_TRACE(std::string(c.pseudonym) + ", " + modeName(strict));
      DcmDataset dataset;
      // Identifying values the pseudonym must replace.
      dataset.putAndInsertString(DCM_PatientName, "Doe^Jane");
      dataset.putAndInsertString(DCM_PatientID, "12345");
      dataset.putAndInsertString(DCM_AccessionNumber, "ACC-1");
      anonymize(&dataset, strict, c.pseudonym);
      EXPECT_EQ(text(&dataset, DCM_PatientID), c.patientId);
      EXPECT_EQ(text(&dataset, DCM_PatientName), c.patientName);
      // Without a third part, strict mode replaces the accession with "0" and non-strict keeps
      // ACC-1, as the accession row is strict-only.
      EXPECT_EQ(text(&dataset, DCM_AccessionNumber), strict ? c.strictAccession : c.nonStrictAccession);
      // With a pseudonym and no model mark, neither mode writes the method.
      EXPECT_EQ(text(&dataset, DCM_DeidentificationMethod), "<absent>");
    }
  }
}

// The pseudonym's attributes are created when the data set lacks them.
TEST(AnonymizePseudonym, CreatesMissingAttributes) {
  DcmDataset dataset;
  anonymize(&dataset, true, "P9_S1_0007_x.dcm");
  // The pseudonym creates all three attributes, accession included, since it has a third part.
  EXPECT_EQ(text(&dataset, DCM_PatientID), "P9");
  EXPECT_EQ(text(&dataset, DCM_PatientName), "P9^S1");
  EXPECT_EQ(text(&dataset, DCM_AccessionNumber), "0007");
}

// ---- Through a file ----

// A file made by the toolkit from a dump, de-identified and written again:
// nested identifying attributes and private data are gone, the method text
// survives whole, and the already-processed test finds its family word.
TEST(AnonymizeFile, RoundTripThroughAFile) {
  // Temporary files for the input and the output.
  TempDir dir;
  const std::string in = dir / "in.dcm", out = dir / "out.dcm";
  // The nested sequence (0008,1115) is kHolder's tag, so firstItem(dataset, kHolder) finds its
  // item after reloading.
  ASSERT_TRUE(dicomFromDump(in, R"((0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]
(0008,0018) UI [1.2.826.0.1.3680043.9.7.301]
(0008,0020) DA [20230815]
(0008,0030) TM [101112]
(0008,0080) LO [General Hospital]
(0008,1115) SQ (Sequence with undefined length #=1)
  (fffe,e000) na (Item with undefined length #=4)
    (0010,0010) PN [Doe^Jane]
    (0010,1001) PN [Other^Name]
    (0035,0010) LO [CALVIX_PRIVATE]
    (0035,1011) LO [secret]
  (fffe,e00d) na (ItemDelimitationItem)
(fffe,e0dd) na (SequenceDelimitationItem)
(0010,0010) PN [Doe^Jane]
(0010,0020) PN [PID-77]
(0010,0030) DA [19850815]
(0020,000d) UI [1.2.826.0.1.3680043.9.7.100]
)"));
  {
    // The block closes the first DcmFileFormat before the output is loaded again.
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(in.c_str()).good());
    // Arguments: model mark on, frames 0 (no NumberOfFrames), strict, no pseudonym, so the method
    // is the strict text.
    anonymizeDataset(file.getDataset(), true, 0, true, nullptr);
    // Explicit VR little endian, so each element's VR is written with it and read back unchanged.
    ASSERT_TRUE(file.saveFile(out.c_str(), EXS_LittleEndianExplicit).good());
  }
  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile(out.c_str()).good());
  DcmDataset *dataset = file.getDataset();
  EXPECT_EQ(text(dataset, DCM_PatientName), "ANONYMOUS");
  EXPECT_EQ(text(dataset, DCM_PatientID), "000000");
  // The birth date 19850815 falls in its decade: 19800101.
  EXPECT_EQ(text(dataset, DCM_PatientBirthDate), "19800101");
  // Strict mode keeps the year: 20230101.
  EXPECT_EQ(text(dataset, DCM_StudyDate), "20230101");
  // A strict-only deletion.
  EXPECT_EQ(text(dataset, DCM_InstitutionName), "<absent>");
  EXPECT_NE(text(dataset, DCM_StudyInstanceUID), "1.2.826.0.1.3680043.9.7.100");
  DcmItem *item = firstItem(dataset, kHolder);
  ASSERT_NE(item, nullptr);
  // The nested copy gets the same replacement as the top-level one.
  EXPECT_EQ(text(item, DCM_PatientName), "ANONYMOUS") << "replacements act at every depth";
  EXPECT_FALSE(has(item, DCM_OtherPatientNames));
  // Private data in the item goes by its creator at block 0x10 of that item.
  EXPECT_FALSE(has(item, DcmTagKey(0x0035, 0x1011)));
  const std::string method = text(dataset, DCM_DeidentificationMethod);
  // The full length checks that writing and reading back kept all 133 characters.
  EXPECT_EQ(method.size(), 133u);
  EXPECT_EQ(method, kDeidentificationMethod);
  // The last six characters are the word the already-processed test looks for.
  EXPECT_EQ(method.substr(method.size() - 6), "Calvix");
}
