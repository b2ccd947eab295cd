// De-identification of one data set: the de-identification table, new UIDs
// derived from the study, the content tree, nested pixel data, the
// processed marks and the pseudonym.

#include "pixscrub/anonymize.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <set>

#include "core/dicom/dicomfile.h"
#include "core/base/memory.h"
#include "core/base/text.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcsequen.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "pixscrub/settings.h"

namespace {

const Uint8 kBoth = 1;
const Uint8 kStrictOnly = 0;

// Rows whose first eight characters are these keep the year of the value.
const char kYearKeptPrefix[] = "19700101";
// The birth-date row: the decade form takes its place when there is one.
const char kBirthDateReplacement[] = "19000101";
const char kStructuredReportPrefix[] = "1.2.840.10008.5.1.4.1.1.88";

struct StandardRow {
  DcmTagKey key;
  const char *replacement;
  Uint8 flag;
};

// The rows of the standard attributes, in table order: the first deletion
// block, the UID rows, the second deletion block, the replacement rows. The
// UID rows must stand before the replacement rows so that new UIDs derive
// from the patient and study values the data set brought in.
const StandardRow *standardRows(size_t *count) {
  static const StandardRow rows[] = {
      // -- Deleted (first block) --
      {DCM_AffectedSOPInstanceUID, "", kBoth},
      {DCM_SourceApplicationEntityTitle, "", kBoth},
      {DCM_RETIRED_OverlayDate, "", kBoth},
      {DCM_RETIRED_CurveDate, "", kBoth},
      {DCM_RETIRED_OverlayTime, "", kBoth},
      {DCM_RETIRED_CurveTime, "", kBoth},
      {DCM_FailedSOPInstanceUIDList, "", kBoth},
      {DCM_InstitutionName, "", kStrictOnly},
      {DCM_InstitutionAddress, "", kBoth},
      {DCM_InstitutionCodeSequence, "", kBoth},
      {DCM_ReferringPhysicianAddress, "", kStrictOnly},
      {DCM_ReferringPhysicianTelephoneNumbers, "", kStrictOnly},
      {DCM_ReferringPhysicianIdentificationSequence, "", kBoth},
      {DCM_TimezoneOffsetFromUTC, "", kBoth},
      {DCM_StationName, "", kBoth},
      {DCM_StudyDescription, "", kStrictOnly},
      {DCM_SeriesDescription, "", kStrictOnly},
      {DCM_InstitutionalDepartmentName, "", kBoth},
      {DCM_PhysiciansOfRecordIdentificationSequence, "", kBoth},
      {DCM_PerformingPhysicianName, "", kBoth},
      {DCM_PerformingPhysicianIdentificationSequence, "", kBoth},
      {DCM_NameOfPhysiciansReadingStudy, "", kBoth},
      {DCM_PhysiciansReadingStudyIdentificationSequence, "", kBoth},
      {DCM_OperatorsName, "", kStrictOnly},
      {DCM_OperatorIdentificationSequence, "", kBoth},
      {DCM_AdmittingDiagnosesDescription, "", kBoth},
      {DCM_AdmittingDiagnosesCodeSequence, "", kBoth},
      {DCM_ReferencedPerformedProcedureStepSequence, "", kBoth},
      {DCM_ReferencedPatientSequence, "", kBoth},
      {DCM_ReferencedImageSequence, "", kBoth},
      {DCM_DerivationDescription, "", kBoth},
      {DCM_SourceImageSequence, "", kBoth},
      {DCM_RETIRED_IdentifyingComments, "", kBoth},
      {DCM_IssuerOfPatientID, "", kBoth},
      {DCM_PatientBirthTime, "", kBoth},
      {DCM_PatientInsurancePlanCodeSequence, "", kBoth},
      {DCM_PatientPrimaryLanguageCodeSequence, "", kBoth},
      {DCM_PatientPrimaryLanguageModifierCodeSequence, "", kBoth},
      {DCM_RETIRED_OtherPatientIDs, "", kBoth},
      {DCM_OtherPatientNames, "", kBoth},
      {DCM_OtherPatientIDsSequence, "", kBoth},
      {DCM_PatientAge, "", kBoth},
      {DCM_PatientSize, "", kBoth},
      {DCM_PatientWeight, "", kBoth},
      {DCM_PatientAddress, "", kStrictOnly},
      {DCM_RETIRED_InsurancePlanIdentification, "", kBoth},
      {DCM_PatientMotherBirthName, "", kBoth},
      {DCM_MilitaryRank, "", kBoth},
      {DCM_BranchOfService, "", kBoth},
      {DCM_RETIRED_MedicalRecordLocator, "", kBoth},
      {DCM_MedicalAlerts, "", kBoth},
      {DCM_Allergies, "", kBoth},
      {DCM_CountryOfResidence, "", kBoth},
      {DCM_PatientTelephoneNumbers, "", kStrictOnly},
      {DCM_EthnicGroup, "", kBoth},
      {DCM_Occupation, "", kBoth},
      {DCM_SmokingStatus, "", kBoth},
      {DCM_AdditionalPatientHistory, "", kBoth},
      {DCM_PregnancyStatus, "", kBoth},
      {DCM_LastMenstrualDate, "", kBoth},
      {DCM_PatientReligiousPreference, "", kBoth},
      {DCM_PatientSexNeutered, "", kBoth},
      {DCM_ResponsiblePerson, "", kBoth},
      {DCM_ResponsibleOrganization, "", kBoth},
      {DCM_PatientComments, "", kBoth},
      {DCM_DeviceSerialNumber, "", kBoth},
      {DCM_PlateID, "", kBoth},
      {DCM_GeneratorID, "", kBoth},
      {DCM_CassetteID, "", kBoth},
      {DCM_GantryID, "", kBoth},
      {DCM_ProtocolName, "", kBoth},
      {DCM_AcquisitionDeviceProcessingDescription, "", kBoth},
      {DCM_RETIRED_AcquisitionComments, "", kBoth},
      {DCM_DetectorID, "", kBoth},
      {DCM_AcquisitionProtocolDescription, "", kBoth},
      {DCM_ContributionDescription, "", kBoth},
      {DCM_StudyID, "", kBoth},
      {DCM_RETIRED_ModifyingDeviceID, "", kBoth},
      {DCM_RETIRED_ModifyingDeviceManufacturer, "", kBoth},
      {DCM_RETIRED_ModifiedImageDescription, "", kBoth},
      {DCM_ImageComments, "", kBoth},
      {DCM_FrameComments, "", kBoth},
      {DCM_RETIRED_ImagePresentationComments, "", kBoth},
      {DCM_RETIRED_StudyIDIssuer, "", kBoth},
      {DCM_RETIRED_ScheduledStudyLocation, "", kBoth},
      {DCM_RETIRED_ScheduledStudyLocationAETitle, "", kBoth},
      {DCM_RETIRED_ReasonForStudy, "", kBoth},
      {DCM_RequestingPhysician, "", kBoth},
      {DCM_RequestingService, "", kBoth},
      {DCM_RETIRED_StudyComments, "", kBoth},
      {DCM_ReferencedPatientAliasSequence, "", kBoth},
      {DCM_AdmissionID, "", kBoth},
      {DCM_RETIRED_IssuerOfAdmissionID, "", kBoth},
      {DCM_RETIRED_ScheduledPatientInstitutionResidence, "", kBoth},
      {DCM_RETIRED_DischargeDiagnosisDescription, "", kBoth},
      {DCM_SpecialNeeds, "", kBoth},
      {DCM_ServiceEpisodeID, "", kBoth},
      {DCM_RETIRED_IssuerOfServiceEpisodeID, "", kBoth},
      {DCM_ServiceEpisodeDescription, "", kBoth},
      {DCM_CurrentPatientLocation, "", kBoth},
      {DCM_PatientInstitutionResidence, "", kBoth},
      {DCM_PatientState, "", kBoth},
      {DCM_ScheduledStationAETitle, "", kBoth},
      {DCM_ScheduledProcedureStepStartDate, "", kBoth},
      {DCM_ScheduledProcedureStepStartTime, "", kBoth},
      {DCM_ScheduledProcedureStepEndDate, "", kBoth},
      {DCM_ScheduledProcedureStepEndTime, "", kBoth},
      {DCM_ScheduledPerformingPhysicianName, "", kBoth},
      {DCM_ScheduledProcedureStepDescription, "", kBoth},
      {DCM_ScheduledPerformingPhysicianIdentificationSequence, "", kBoth},
      {DCM_ScheduledStationName, "", kBoth},
      {DCM_ScheduledProcedureStepLocation, "", kBoth},
      {DCM_PreMedication, "", kBoth},
      {DCM_PerformedStationAETitle, "", kBoth},
      {DCM_PerformedStationName, "", kBoth},
      {DCM_PerformedLocation, "", kBoth},
      {DCM_PerformedProcedureStepStartDate, "", kBoth},
      {DCM_PerformedProcedureStepStartTime, "", kBoth},
      {DCM_PerformedProcedureStepEndDate, "", kBoth},
      {DCM_PerformedProcedureStepEndTime, "", kBoth},
      {DCM_PerformedProcedureStepID, "", kBoth},
      {DCM_PerformedProcedureStepDescription, "", kBoth},
      {DCM_CommentsOnThePerformedProcedureStep, "", kBoth},
      {DCM_AcquisitionContextSequence, "", kBoth},
      {DCM_PatientTransportArrangements, "", kBoth},
      {DCM_NamesOfIntendedRecipientsOfResults, "", kBoth},
      {DCM_IntendedRecipientsOfResultsIdentificationSequence, "", kBoth},
      {DCM_PersonAddress, "", kBoth},
      {DCM_PersonTelephoneNumbers, "", kStrictOnly},
      {DCM_RETIRED_ReasonForTheImagingServiceRequest, "", kBoth},
      {DCM_OrderEnteredBy, "", kBoth},
      {DCM_OrderEntererLocation, "", kBoth},
      {DCM_OrderCallbackPhoneNumber, "", kBoth},
      {DCM_ImagingServiceRequestComments, "", kBoth},
      {DCM_ConfidentialityConstraintOnPatientDataDescription, "", kBoth},
      {DCM_ScheduledStationNameCodeSequence, "", kBoth},
      {DCM_ScheduledStationGeographicLocationCodeSequence, "", kBoth},
      {DCM_PerformedStationNameCodeSequence, "", kBoth},
      {DCM_PerformedStationGeographicLocationCodeSequence, "", kBoth},
      {DCM_ScheduledHumanPerformersSequence, "", kBoth},
      {DCM_ActualHumanPerformersSequence, "", kBoth},
      {DCM_HumanPerformerOrganization, "", kBoth},
      {DCM_HumanPerformerName, "", kBoth},
      {DCM_AuthorObserverSequence, "", kBoth},
      {DCM_ParticipantSequence, "", kBoth},
      {DCM_CustodialOrganizationSequence, "", kBoth},
      {DCM_GraphicAnnotationSequence, "", kBoth},
      {DCM_ContentCreatorIdentificationCodeSequence, "", kBoth},
      {DCM_IconImageSequence, "", kBoth},
      {DCM_RETIRED_TopicTitle, "", kBoth},
      {DCM_RETIRED_TopicSubject, "", kBoth},
      {DCM_RETIRED_TopicAuthor, "", kBoth},
      {DCM_RETIRED_TopicKeywords, "", kBoth},
      {DCM_DigitalSignatureUID, "", kBoth},
      {DCM_ReferencedDigitalSignatureSequence, "", kBoth},
      {DCM_ReferencedSOPInstanceMACSequence, "", kBoth},
      {DCM_MAC, "", kBoth},
      {DCM_ModifiedAttributesSequence, "", kBoth},
      {DCM_OriginalAttributesSequence, "", kBoth},
      {DCM_TextString, "", kBoth},
      {DCM_ReviewerName, "", kBoth},
      {DCM_RETIRED_Arbitrary, "", kBoth},
      {DCM_RETIRED_TextComments, "", kBoth},
      {DCM_RETIRED_ResultsIDIssuer, "", kBoth},
      {DCM_RETIRED_InterpretationRecorder, "", kBoth},
      {DCM_RETIRED_InterpretationTranscriber, "", kBoth},
      {DCM_RETIRED_InterpretationText, "", kBoth},
      {DCM_RETIRED_InterpretationAuthor, "", kBoth},
      {DCM_RETIRED_InterpretationApproverSequence, "", kBoth},
      {DCM_RETIRED_PhysicianApprovingInterpretation, "", kBoth},
      {DCM_RETIRED_InterpretationDiagnosisDescription, "", kBoth},
      {DCM_RETIRED_ResultsDistributionListSequence, "", kBoth},
      {DCM_RETIRED_DistributionName, "", kBoth},
      {DCM_RETIRED_DistributionAddress, "", kBoth},
      {DCM_RETIRED_InterpretationIDIssuer, "", kBoth},
      {DCM_RETIRED_Impressions, "", kBoth},
      {DCM_RETIRED_ResultsComments, "", kBoth},
      // Curves and overlays: every group of their repeating ranges
      // (rowTags).
      {DCM_RETIRED_CurveData, "", kBoth},
      {DCM_OverlayData, "", kBoth},
      {DCM_RETIRED_OverlayComments, "", kBoth},
      {DCM_DigitalSignaturesSequence, "", kBoth},
      {DCM_DataSetTrailingPadding, "", kBoth},

      // -- New UIDs (strict mode only, whatever the flag) --
      {DCM_RequestedSOPInstanceUID, kGenerateUid, kBoth},
      {DCM_MediaStorageSOPInstanceUID, kGenerateUid, kBoth},
      {DCM_ReferencedSOPInstanceUIDInFile, kGenerateUid, kBoth},
      {DCM_InstanceCreatorUID, kGenerateUid, kBoth},
      {DCM_SOPInstanceUID, kGenerateUid, kBoth},
      {DCM_ContextGroupExtensionCreatorUID, kGenerateUid, kBoth},
      {DCM_ReferencedSOPInstanceUID, kGenerateUid, kBoth},
      {DCM_TransactionUID, kGenerateUid, kBoth},
      {DCM_IrradiationEventUID, kGenerateUid, kBoth},
      {DCM_CreatorVersionUID, kGenerateUid, kBoth},
      {DCM_DeviceUID, kGenerateUid, kBoth},
      {DCM_StudyInstanceUID, kGenerateUid, kBoth},
      {DCM_SeriesInstanceUID, kGenerateUid, kBoth},
      {DCM_FrameOfReferenceUID, kGenerateUid, kBoth},
      {DCM_SynchronizationFrameOfReferenceUID, kGenerateUid, kBoth},
      {DCM_ConcatenationUID, kGenerateUid, kBoth},
      {DCM_DimensionOrganizationUID, kGenerateUid, kBoth},
      {DCM_PaletteColorLookupTableUID, kGenerateUid, kBoth},
      {DCM_RETIRED_LargePaletteColorLookupTableUID, kGenerateUid, kBoth},
      {DCM_RETIRED_ReferencedGeneralPurposeScheduledProcedureStepTransactionUID, kGenerateUid, kBoth},
      {DCM_UID, kGenerateUid, kBoth},
      {DCM_RETIRED_TemplateExtensionOrganizationUID, kGenerateUid, kBoth},
      {DCM_RETIRED_TemplateExtensionCreatorUID, kGenerateUid, kBoth},
      {DCM_FiducialUID, kGenerateUid, kBoth},
      {DCM_ReferencedFrameOfReferenceUID, kGenerateUid, kBoth},
      {DCM_RETIRED_RelatedFrameOfReferenceUID, kGenerateUid, kBoth},
      {DCM_DoseReferenceUID, kGenerateUid, kBoth},

      // -- Deleted (second block) --
      {DCM_ReferencedStudySequence, "", kBoth},
      {DCM_RegionOfResidence, "", kBoth},
      {DCM_RequestAttributesSequence, "", kBoth},
      {DCM_RequestedContrastAgent, "", kBoth},
      {DCM_RequestedProcedureComments, "", kBoth},
      {DCM_RequestedProcedureDescription, "", kBoth},
      {DCM_RequestedProcedureID, "", kBoth},
      {DCM_RequestedProcedureLocation, "", kBoth},
      {DCM_VerifyingObserverSequence, "", kBoth},
      {DCM_VerifyingOrganization, "", kBoth},
      {DCM_VisitComments, "", kBoth},
      {DCM_PatientIdentityRemoved, "", kBoth},
      {DCM_DeidentificationMethod, "", kBoth},

      // -- Replaced --
      {DCM_VerifyingObserverName, "ANONYMOUS", kBoth},
      {DCM_PatientName, "ANONYMOUS", kBoth},
      {DCM_PatientSex, "O", kStrictOnly},
      {DCM_PatientBirthName, "ANONYMOUS", kBoth},
      {DCM_AcquisitionDateTime, "19700101000000.00", kStrictOnly},
      {DCM_AcquisitionDate, "19700101", kStrictOnly},
      {DCM_AcquisitionTime, "000000.00", kBoth},
      {DCM_InstanceCreationDate, "19700101", kStrictOnly},
      {DCM_InstanceCreationTime, "000000.00", kBoth},
      {DCM_AdmittingDate, "19700101", kBoth},
      {DCM_AdmittingTime, "000000.00", kBoth},
      {DCM_StudyDate, "19700101", kStrictOnly},
      {DCM_StudyTime, "000000.00", kBoth},
      {DCM_SeriesDate, "19700101", kStrictOnly},
      {DCM_SeriesTime, "000000.00", kBoth},
      {DCM_ContentDate, "19700101", kStrictOnly},
      {DCM_ContentTime, "000000.00", kBoth},
      {DCM_PersonName, "ANONYMOUS", kBoth},
      {DCM_ReferringPhysicianName, "ANONYMOUS", kStrictOnly},
      {DCM_PlacerOrderNumberImagingServiceRequest, "0", kBoth},
      {DCM_PatientBirthDate, kBirthDateReplacement, kBoth},
      {DCM_PatientID, "000000", kBoth},
      {DCM_AccessionNumber, "0", kStrictOnly},
      {DCM_ContentCreatorName, "ANONYMOUS", kBoth},
      {DCM_ContrastBolusAgent, "XX", kBoth},
      {DCM_FillerOrderNumberImagingServiceRequest, "0", kBoth},
      // The row names the tag (0040,2007), not the procedure's filler order
      // number at (0040,1007).
      {DCM_RETIRED_FillerOrderNumberImagingServiceRequestRetired, "0", kBoth},
      // Sequences: they hold no text, so these rows leave them as they are.
      {DCM_PersonIdentificationCodeSequence, "0", kBoth},
      {DCM_VerifyingObserverIdentificationCodeSequence, "0", kBoth},
  };
  *count = sizeof(rows) / sizeof(rows[0]);
  return rows;
}

// The private rows: per creator, its group and start block, the offsets in
// its block that are deleted, and whether its creator element goes too.
struct PrivateCreatorRows {
  Uint16 group;
  const char *creator;
  Uint8 startBlock;
  const Uint8 *offsets;
  size_t offsetCount;
  bool deleteCreator;
  Uint8 flag;
};

const Uint8 kKretzPrivateOffsets[] = {0x10, 0x11, 0x12, 0x13, 0x22, 0x23, 0x24, 0x25};
const Uint8 kKretzUsOffsets[] = {0x01};
const Uint8 kCalvixPrivateOffsets[] = {0x11, 0x13, 0x15};

const PrivateCreatorRows kPrivateCreators[] = {
    {0x6301, "KRETZ_PRIVATE", 0x10, kKretzPrivateOffsets, 8, true, kStrictOnly},
    {0x7FE1, "KRETZ_US", 0x11, kKretzUsOffsets, 1, false, kBoth},
    {0x8001, "KRETZ_US", 0x11, kKretzUsOffsets, 1, false, kBoth},
    {0x0035, "CALVIX_PRIVATE", 0x10, kCalvixPrivateOffsets, 3, false, kBoth},
};
// The group length of the first private group, deleted in both modes.
const Uint16 kPrivateGroupLengthGroup = 0x6301;

// Offset that stands for the creator element itself in a private row.
const Sint16 kCreatorElementOffset = -1;

bool rowApplies(const AnonymizeRow &row, bool strict) { return strict || row.flag == kBoth; }

bool isPrivateCreatorRow(const AnonymizeRow &row) { return row.block != 0; }

// The value of key at item's own level, "" when it is missing or no text.
OFString topLevelText(DcmItem *item, const DcmTagKey &key) {
  OFString value;
  if (item->findAndGetOFStringArray(key, value, OFFalse).bad()) value.clear();
  return value;
}

// A new UID for oldUid, derived from the patient and the study alone so that
// every file of the study and every run derive the same one.
OFString derivedUid(DcmItem *item, const OFString &oldUid) {
  const OFString patientName = topLevelText(item, DCM_PatientName);
  const OFString studyDate = topLevelText(item, DCM_StudyDate);
  const OFString studyTime = topLevelText(item, DCM_StudyTime);
  const OFString patientId = topLevelText(item, DCM_PatientID);
  const OFString birthDate = topLevelText(item, DCM_PatientBirthDate);
  OFString studyDateTime;
  if (!studyTime.empty()) {
    // YYMMDD of a full date, then HHMM.
    studyDateTime = studyDate.substr(studyDate.length() >= 8 ? 2 : 0, 6);
    studyDateTime += studyTime.substr(0, 4);
  } else {
    studyDateTime = studyDate.substr(0, 10);
  }
  const OFString &person = patientId.empty() ? birthDate : patientId;
  return makeDerivedUid(oldUid.c_str(), patientName.c_str(), studyDateTime.c_str(), person.c_str());
}

// Every birth date becomes the first of January of the first year of its
// decade; "" when the value is not eight characters long.
OFString birthDecade(const OFString &birthDate) {
  if (birthDate.length() != 8) return OFString();
  char decade[16];
  snprintf(decade, sizeof decade, "%.3s00101", birthDate.c_str());
  return decade;
}

// A UID or replacement row, applied to item and to every item of its
// sequences at any depth: each occurrence by its own value, so that a UID
// referenced inside the object becomes the new UID that its top-level
// holder gets. Nothing is created where the attribute is missing or empty.
void replaceEverywhere(DcmDataset *dataset, DcmItem *item, const AnonymizeRow &row, bool strict) {
  const OFString value = topLevelText(item, row.tag);
  OFString replaced;
  if (!value.empty() && replacementValue(dataset, row, value, strict, replaced))
    item->putAndInsertString(row.tag, replaced.c_str());
  for (unsigned long i = 0; i < item->card(); ++i) {
    DcmElement *element = item->getElement(i);
    if (element->ident() != EVR_SQ) continue;
    DcmSequenceOfItems *sequence = OFstatic_cast(DcmSequenceOfItems *, element);
    for (unsigned long j = 0; j < sequence->card(); ++j) replaceEverywhere(dataset, sequence->getItem(j), row, strict);
  }
}

// One standard row of the table pass.
void applyRow(DcmDataset *dataset, const AnonymizeRow &row, bool strict) {
  const OFVector<DcmTagKey> tags = rowTags(row);
  for (size_t i = 0; i < tags.size(); ++i) {
    AnonymizeRow one = row;
    one.tag = DcmTag(tags[i]);
    if (one.replacement[0] == '\0') {
      if (rowApplies(one, strict)) dataset->findAndDeleteElement(one.tag, OFTrue, OFTrue);
    } else {
      replaceEverywhere(dataset, dataset, one, strict);
    }
  }
}

// The rows of private creators, applied to item and then to every item of
// its sequences. Private blocks belong to the item that holds their creator
// element, so each item resolves the blocks of its own creators: a row
// deletes the element at its offset in each block of this item whose
// creator element holds the row's creator. Where the creator has no block
// here, the row falls back to the block found for the whole data set, but
// only when no other creator holds that block in this item.
void applyPrivateRows(DcmItem *item, const OFVector<const AnonymizeRow *> &rows) {
  OFVector<DcmTagKey> doomed;
  for (size_t r = 0; r < rows.size(); ++r) {
    const AnonymizeRow &row = *rows[r];
    const Uint16 group = row.tag.getGroup();
    const char *creator = row.tag.getPrivateCreator();
    OFVector<Uint16> blocks;
    bool fallbackTaken = false;
    for (unsigned long i = 0; i < item->card(); ++i) {
      DcmElement *element = item->getElement(i);
      const DcmTagKey &key = element->getTag();
      if (key.getGroup() != group || key.getElement() < 0x0010 || key.getElement() > 0x00FF) continue;
      OFString text;
      if (element->getOFStringArray(text).good() && creator && text == creator) {
        blocks.push_back(key.getElement());
      } else if (key.getElement() == row.block) {
        fallbackTaken = true;
      }
    }
    // With no block of the creator here, the fallback block holds no creator
    // element, so the creator element row has nothing to delete.
    if (blocks.empty() && row.block <= 0x00FF && !fallbackTaken && row.privateOffset != kCreatorElementOffset)
      blocks.push_back(row.block);
    for (size_t b = 0; b < blocks.size(); ++b) {
      const Uint8 block = OFstatic_cast(Uint8, blocks[b]);
      const Uint16 element = row.privateOffset == kCreatorElementOffset
                                 ? block
                                 : makePrivateElement(block, OFstatic_cast(Uint8, row.privateOffset));
      doomed.push_back(DcmTagKey(group, element));
    }
  }
  for (size_t d = 0; d < doomed.size(); ++d) delete item->remove(doomed[d]);
  for (unsigned long i = 0; i < item->card(); ++i) {
    DcmElement *element = item->getElement(i);
    if (element->ident() != EVR_SQ) continue;
    DcmSequenceOfItems *sequence = OFstatic_cast(DcmSequenceOfItems *, element);
    for (unsigned long j = 0; j < sequence->card(); ++j) applyPrivateRows(sequence->getItem(j), rows);
  }
}

bool isStructuredReportDataset(DcmDataset *dataset) {
  const OFString sopClass = topLevelText(dataset, DCM_SOPClassUID);
  return !sopClass.empty() && strncmp(sopClass.c_str(), kStructuredReportPrefix, strlen(kStructuredReportPrefix)) == 0;
}

// Sequences that carry pixels at any depth (Pixel Data, its float forms,
// a retired Variable Pixel Data) go whole. The walk only notes them:
// deleting during it would pull elements from under the stack.
void removeNestedPixelData(DcmDataset *dataset) {
  Memory pool;
  Array<DcmTag> noted;
  DcmStack stack;
  while (dataset->nextObject(stack, OFTrue).good()) {
    // The stack runs from the element found (0) down to the data set; a
    // top-level element stands just above the data set.
    if (!holdsPixels(stack.top()->getTag()) || stack.card() <= 2) continue;
    const DcmTag &outer = stack.elem(stack.card() - 2)->getTag();
    bool known = false;
    for (int i = 0; i < noted.count() && !known; ++i) known = *noted.at(i) == outer;
    if (!known) noted.push(new (pool.alloc(sizeof(DcmTag))) DcmTag(outer));
  }
  for (int i = 0; i < noted.count(); ++i) {
    dataset->findAndDeleteElement(*noted.at(i), OFTrue, OFTrue);
    // The pool releases the memory, not what a tag owns.
    noted.at(i)->~DcmTag();
  }
}

// Every element of the retired pixel groups, at every depth: a Variable
// Pixel Data holds a copy of the image that no rub-out reaches.
void removeRetiredPixelGroups(DcmDataset *dataset) {
  std::set<DcmTagKey> found;
  DcmStack stack;
  while (dataset->nextObject(stack, OFTrue).good())
    if (isRetiredPixelGroup(stack.top()->getTag().getGroup())) found.insert(stack.top()->getTag());
  for (const DcmTagKey &key : found) dataset->findAndDeleteElement(key, OFTrue, OFTrue);
}

void writeMarks(DcmDataset *dataset, bool modelMark, Sint32 frames, bool strict, const char *pseudonym) {
  dataset->putAndInsertString(DCM_PatientIdentityRemoved, kIdentityRemovedMark);
  dataset->putAndInsertString(DCM_LongitudinalTemporalInformationModified, "MODIFIED");
  dataset->putAndInsertString(DCM_BurnedInAnnotation, "NO");
  // Written whole: the already-processed test looks for the family word at
  // its end, past the 64 characters of its value representation.
  if (strict && isEmpty(pseudonym)) {
    dataset->putAndInsertString(DCM_DeidentificationMethod, kDeidentificationMethod);
  } else if (modelMark) {
    dataset->putAndInsertString(DCM_DeidentificationMethod,
                                isEmpty(pseudonym) ? kNonStrictMethod : kPseudonymMethod);
  }
  if (modelMark) {
    dataset->putAndInsertString(DCM_ManufacturerModelName, kSkyvarModelMark);
    // A model name makes the equipment's Manufacturer required (it may be
    // empty): an object that came without one gets an empty one.
    if (!dataset->tagExists(DCM_Manufacturer, OFFalse)) dataset->putAndInsertString(DCM_Manufacturer, "");
  }
  if (frames > 1) {
    char count[24];
    snprintf(count, sizeof count, "%ld", OFstatic_cast(long, frames));
    dataset->putAndInsertString(DCM_NumberOfFrames, count);
  }
}

// "id_site_sequence_other.dcm": the patient becomes id^site, the accession
// number sequence.
void applyPseudonym(DcmDataset *dataset, const char *pseudonym) {
  const char *bare = replaceAll(pseudonym, ".dcm", "", nullptr, 1);
  int count = 0;
  char **pieces = splitText(bare, '_', &count, nullptr);
  if (count < 1) return;
  OFString name = pieces[0];
  name += "^";
  if (count >= 2) name += pieces[1];
  dataset->putAndInsertString(DCM_PatientID, pieces[0]);
  dataset->putAndInsertString(DCM_PatientName, name.c_str());
  if (count >= 3) dataset->putAndInsertString(DCM_AccessionNumber, pieces[2]);
}

}  // namespace

bool replacementValue(DcmItem *dataset, const AnonymizeRow &row, const OFString &value, bool strict,
                      OFString &result) {
  const bool applies = rowApplies(row, strict);
  if (row.replacement[0] == '\0' || value.empty()) return false;
  if (strcmp(row.replacement, kGenerateUid) == 0) {
    if (!strict) return false;
    result = derivedUid(dataset, value);
  } else if (strncmp(row.replacement, kYearKeptPrefix, 8) == 0) {
    if (!applies) return false;
    // The year of the value over the replacement; a value shorter than a
    // year stays as it is.
    result = value;
    if (value.length() >= 4) {
      result = row.replacement;
      result.replace(0, 4, value.substr(0, 4));
    }
  } else if (strcmp(row.replacement, kBirthDateReplacement) == 0 && !birthDecade(value).empty()) {
    result = birthDecade(value);
  } else if (applies) {
    result = row.replacement;
  } else {
    return false;
  }
  return true;
}

OFVector<DcmTagKey> rowTags(const AnonymizeRow &row) {
  OFVector<DcmTagKey> tags;
  const Uint16 group = row.tag.getGroup();
  if (row.block == 0 && (group == 0x5000 || group == 0x6000)) {
    for (Uint16 g = group; g <= group + 0x1E; g += 2) tags.push_back(DcmTagKey(g, row.tag.getElement()));
  } else {
    tags.push_back(row.tag);
  }
  return tags;
}

Uint16 makePrivateElement(Uint8 block, Uint8 offset) {
  return OFstatic_cast(Uint16, (OFstatic_cast(Uint16, block) << 8) | (offset & 0xFF));
}

namespace {

// Whether item holds a creator element of group (0x10 to 0xFF) anywhere
// the toolkit's search into sequences looks: one walk, where the block
// search below costs one search of the whole data set per element number.
bool holdsCreatorElement(DcmItem *item, Uint16 group) {
  for (DcmObject *object = item->nextInContainer(NULL); object; object = item->nextInContainer(object)) {
    const DcmTagKey key = object->getTag();
    if (key.getGroup() == group && key.getElement() >= 0x10 && key.getElement() <= 0xFF) return true;
    if (object->ident() != EVR_SQ) continue;
    DcmSequenceOfItems *sequence = OFstatic_cast(DcmSequenceOfItems *, object);
    for (DcmObject *nested = sequence->nextInContainer(NULL); nested; nested = sequence->nextInContainer(nested))
      if (holdsCreatorElement(OFstatic_cast(DcmItem *, nested), group)) return true;
  }
  return false;
}

}  // namespace

Uint16 findPrivateCreatorBlock(DcmItem *item, Uint16 group, const char *creator, Uint8 startBlock) {
  // Blocks below 0x10 are no private blocks: block 0 holds the creator
  // elements themselves.
  Uint16 candidate = startBlock < 0x10 ? 0x10 : startBlock;
  if (!item || !creator || !holdsCreatorElement(item, group)) return candidate;
  for (Uint16 e = 0x0010; e <= 0x00FF; ++e) {
    DcmStack stack;
    if (item->search(DcmTagKey(group, e), stack, ESM_fromHere, OFTrue).bad()) continue;
    OFString text;
    DcmElement *found = OFstatic_cast(DcmElement *, stack.top());
    if (found->getOFStringArray(text).good() && text == creator) return e;
    if (e == candidate) ++candidate;
  }
  // Past 0xFF (kNoPrivateBlock) when every block from the start is taken.
  return candidate;
}

OFVector<AnonymizeRow> buildAnonymizeTable(DcmItem *item) {
  OFVector<AnonymizeRow> table;
  size_t count = 0;
  const StandardRow *rows = standardRows(&count);
  table.reserve(count + 15);
  for (size_t i = 0; i < count; ++i) {
    AnonymizeRow row = {DcmTag(rows[i].key), rows[i].replacement, rows[i].flag, 0, 0};
    table.push_back(row);
  }
  for (const PrivateCreatorRows &p : kPrivateCreators) {
    const Uint16 found = findPrivateCreatorBlock(item, p.group, p.creator, p.startBlock);
    if (found == kNoPrivateBlock)
      OFLOG_DEBUG(pixscrubLogger, "no free private block for " << p.creator << " in group "
                                      << STD_NAMESPACE hex << p.group);
    for (size_t i = 0; i <= p.offsetCount; ++i) {
      const bool creatorRow = i == p.offsetCount;
      if (creatorRow && !p.deleteCreator) break;
      // With no free block the row names no element of its own: wrapping
      // to block 0 would name the creator elements of other creators.
      Uint16 element = 0;
      if (found != kNoPrivateBlock)
        element = creatorRow ? found : makePrivateElement(OFstatic_cast(Uint8, found), p.offsets[i]);
      const Sint16 offset = creatorRow ? kCreatorElementOffset : p.offsets[i];
      AnonymizeRow row = {DcmTag(p.group, element, p.creator), "", p.flag, found, offset};
      table.push_back(row);
    }
    if (p.group == kPrivateGroupLengthGroup) {
      AnonymizeRow length = {DcmTag(kPrivateGroupLengthGroup, 0x0000), "", kBoth, 0, 0};
      table.push_back(length);
    }
  }
  return table;
}

void anonymizeDataset(DcmDataset *dataset, bool modelMark, Sint32 frames, bool strict, const char *pseudonym) {
  if (!dataset) return;
  const OFVector<AnonymizeRow> table = buildAnonymizeTable(dataset);
  const bool structuredReport = frames == 0 && isStructuredReportDataset(dataset);

  // The private rows stand last in the table; they are applied together
  // because every item resolves its own blocks before anything is deleted.
  OFVector<const AnonymizeRow *> privateRows;
  for (size_t i = 0; i < table.size(); ++i) {
    const AnonymizeRow &row = table[i];
    if (isPrivateCreatorRow(row)) {
      if (rowApplies(row, strict)) privateRows.push_back(&row);
    } else {
      applyRow(dataset, row, strict);
    }
  }
  if (!privateRows.empty()) applyPrivateRows(dataset, privateRows);

  if (!structuredReport || strict) dataset->findAndDeleteElement(DCM_ContentSequence, OFTrue, OFTrue);
  removeNestedPixelData(dataset);
  removeRetiredPixelGroups(dataset);
  writeMarks(dataset, modelMark, frames, strict, pseudonym);
  if (!isEmpty(pseudonym)) applyPseudonym(dataset, pseudonym);
}

bool isRetiredPixelGroup(Uint16 group) {
  return group >= 0x7F00 && group <= 0x7FFE && (group & 1) == 0 && group != 0x7FE0;
}

bool holdsPixels(const DcmTagKey &key) {
  return key == DCM_PixelData || key == DCM_FloatPixelData || key == DCM_DoubleFloatPixelData ||
         (isRetiredPixelGroup(key.getGroup()) && key.getElement() == 0x0010);
}
