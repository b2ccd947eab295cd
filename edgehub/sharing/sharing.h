// Sharing requests, sharing lists and picture sets of the export tree.
//
// A workstation asks for files to be shared by writing a sharing list
// ("*.sharing"): the listed files are uploaded (DICOM files processed
// first), and a sharing request ("<pid>.<tid>.<list name>.share") naming
// their instances is written beside the list. A request is sent to the
// cloud once the copies of files whose upload failed have left the export
// directory, as its wait list in the data directory says. A picture set is
// a directory with a "data.kst" patient file and ".jpg" pictures: it gets a
// "PINFO.JSON" and its pictures are uploaded with it. In the anonymising
// mode a listed file or a picture is told DICOM by what the toolkit reads
// in it, not by its name or first bytes alone: a DICOM file goes processed,
// under its SOP Instance UID, and DICOM that the processing cannot take (a
// data set without the file's header), or a file whose test could not be
// completed, goes into the quarantine.
//
// The export pass calls these for side files anywhere in the export tree,
// one at a time under its upload lock. Nothing the user listed leaves the
// PC unless it is a file of the export directory, and nothing listed is
// deleted before the cloud confirmed it or a verified copy waits for its
// upload. A progress file in the data directory carries a list or set
// over a killed run: nothing is sent twice under two UIDs, and no request
// forgets a file that was already sent. A request is sent again when the
// cloud did not answer (it may have taken it): the cloud is told so first.
#pragma once

#include <ctime>
#include <string>

#include "edgehub/road/exportcontext.h"
#include "platform/supervisor.h"

// The directory of the export directory in which a list's files are worked
// on (processed, tagged) as copies; the scan never exports from it, and it
// is emptied before and after each list.
constexpr const char kShareWorkDir[] = ".sharing.work";
constexpr const char kPictureSetInfo[] = "PINFO.JSON";
constexpr const char kPictureSetFile[] = "data.kst";
constexpr const char kSharingListSuffix[] = ".sharing";
constexpr const char kSharingRequestSuffix[] = ".share";
// A wait list that no longer names a file still holds its request back
// this long after its last renewal.
constexpr time_t kWaitListSettleSeconds = 60;
// How long a list waits for a processing worker that took one of its
// files; then the file stays where it is and is not shared.
constexpr unsigned kReferenceWaitSeconds = 3600;

// One side file, or any file of a "VP6" or "SFILES" directory: a sharing
// list, a sharing request or a picture set goes to its handler, anything
// else is left alone. The side file is name in the directory open as dirFd
// (named dir): the handlers look up every name of that directory from
// dirFd, never through a link. referenceTime is the scan's, for the
// processing of listed files and pictures.
void handleSideFile(const ExportContext &context, platform::WorkerPass &pass, int dirFd, const std::string &dir,
                    const std::string &name, time_t referenceTime);

void handleSharingList(const ExportContext &context, platform::WorkerPass &pass, int dirFd, const std::string &dir,
                       const std::string &name, time_t referenceTime);
void handleSharingRequest(const ExportContext &context, int dirFd, const std::string &dir, const std::string &name);
void handlePictureSet(const ExportContext &context, platform::WorkerPass &pass, int dirFd, const std::string &dir,
                      const std::string &name, time_t referenceTime);
